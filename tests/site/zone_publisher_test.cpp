// The zones' thread with a broker stand-in: the site and every state at a connection, an event
// and its zone's state as it happens, the events of an outage kept in order (newer ones behind
// them) and published replayed at the reconnection, the leave of every tag at the stop.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <mutex>
#include <string>
#include <vector>

#include "zone_publisher.h"

namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;

struct Sent {
    std::string topic;
    std::string payload;
    int qos;
    bool retained;
};

class FakeBroker {
  public:
    ZonePublisher::Broker broker() {
        ZonePublisher::Broker b;
        b.connected = [this] {
            std::lock_guard<std::mutex> lock(mutex_);
            ++queries_;
            arrived_.notify_all();
            return up.load();
        };
        b.publish = [this](const std::string& topic, const std::string& payload, int qos,
                           bool retained) {
            std::lock_guard<std::mutex> lock(mutex_);
            sent_.push_back({topic, payload, qos, retained});
            arrived_.notify_all();
        };
        return b;
    }

    // Waits until `count` messages have been sent in all; returns those after `from`.
    std::vector<Sent> await(std::size_t count, std::size_t from = 0) {
        std::unique_lock<std::mutex> lock(mutex_);
        const bool arrived = arrived_.wait_for(lock, std::chrono::seconds(20),
                                               [&] { return sent_.size() >= count; });
        EXPECT_TRUE(arrived) << sent_.size() << " of " << count;
        return {sent_.begin() + static_cast<std::ptrdiff_t>(std::min(from, sent_.size())),
                sent_.end()};
    }

    // The publisher asks once per publishing pass.
    std::size_t queries() {
        std::lock_guard<std::mutex> lock(mutex_);
        return queries_;
    }
    void awaitQueries(std::size_t count) {
        std::unique_lock<std::mutex> lock(mutex_);
        EXPECT_TRUE(
            arrived_.wait_for(lock, std::chrono::seconds(20), [&] { return queries_ >= count; }));
    }

    std::atomic<bool> up{true};

  private:
    std::mutex mutex_;
    std::condition_variable arrived_;
    std::vector<Sent> sent_;
    std::size_t queries_ = 0;
};

SitePlan site() {
    SiteFileCheck check = parseSiteFile(
        R"({"frame":{"metres_per_unit":0.01},"zones":[{"id":"dock","polygon_m":[[1,1],[6,1],)"
        R"([6,4],[1,4]]},{"id":"bay","circle_m":{"center":[12,12],"radius":2.5}}],)"
        R"("hysteresis":{"margin_m":0.3,"dwell_ms":0}})",
        "t");
    EXPECT_TRUE(check.site);
    return std::move(*check.site);
}

std::vector<std::string> topics(const std::vector<Sent>& sent) {
    std::vector<std::string> list;
    list.reserve(sent.size());
    for (const Sent& s : sent) {
        list.push_back(s.topic + (s.retained ? " retained" : "") + " qos" + std::to_string(s.qos));
    }
    return list;
}

TEST(ZonePublisher, PublishesKeepsThroughAnOutageAndReplaysInOrder) {
    FakeBroker fake;
    const auto t0 = ZonePublisher::Clock::now();
    const auto at = [t0](int ms) { return t0 + std::chrono::milliseconds(ms); };
    ZonePublisher zones(site(), "positioning/gw/", std::chrono::hours(1), fake.broker());

    zones.connected();
    EXPECT_THAT(topics(fake.await(3)), ElementsAre("positioning/gw/site retained qos1",
                                                   "positioning/gw/zones/dock retained qos1",
                                                   "positioning/gw/zones/bay retained qos1"));

    zones.reportAt(3, 300, 200, at(0), 1000);  // (3 m, 2 m): in the dock at once
    std::vector<Sent> sent = fake.await(5, 3);
    EXPECT_THAT(topics(sent), ElementsAre("positioning/gw/zones/dock retained qos1",
                                          "positioning/gw/zones/dock/events qos1"));
    EXPECT_THAT(sent[0].payload, HasSubstr(R"("tags":[3])"));
    EXPECT_EQ(sent[1].payload, R"({"event":"enter","reason":"dwell","seq":1,"tag":3,"ts":1000})");
    EXPECT_EQ(zones.streamFields(3, 300, 200), R"(,"xm":3.000,"ym":2.000,"zones":["dock"])");

    // The broker away: leave, enter, leave are kept.
    fake.up = false;
    const std::size_t passes = fake.queries();
    zones.reportAt(3, 900, 200, at(100), 1100);
    fake.awaitQueries(passes + 1);  // kept by a pass that saw the broker away
    zones.reportAt(3, 300, 200, at(200), 1200);
    zones.reportAt(3, 900, 200, at(300), 1300);
    // Back, but before the connection has been seen: a newer event waits behind them.
    fake.up = true;
    zones.reportAt(3, 300, 200, at(400), 1400);
    zones.connected();
    sent = fake.await(5 + 3 + 4, 5);
    EXPECT_THAT(topics(sent), ElementsAre("positioning/gw/site retained qos1",
                                          "positioning/gw/zones/dock retained qos1",
                                          "positioning/gw/zones/bay retained qos1",
                                          "positioning/gw/zones/dock/events qos1",
                                          "positioning/gw/zones/dock/events qos1",
                                          "positioning/gw/zones/dock/events qos1",
                                          "positioning/gw/zones/dock/events qos1"));
    EXPECT_EQ(sent[3].payload, R"({"event":"leave","reason":"dwell","seq":2,"tag":3,"ts":1100,)"
                               R"("inside_ms":100,"replayed":true})");
    EXPECT_THAT(sent[4].payload, HasSubstr(R"("seq":3,"tag":3,"ts":1200,"replayed":true)"));
    EXPECT_THAT(sent[5].payload, HasSubstr(R"("seq":4,)"));
    EXPECT_THAT(sent[6].payload, HasSubstr(R"("seq":5,"tag":3,"ts":1400,"replayed":true)"));
    EXPECT_EQ(zones.replayHeld().held, 0u);

    zones.stop();
    sent = fake.await(12 + 2, 12);
    EXPECT_THAT(topics(sent), ElementsAre("positioning/gw/zones/dock retained qos1",
                                          "positioning/gw/zones/dock/events qos1"));
    EXPECT_THAT(sent[1].payload, HasSubstr(R"("event":"leave","reason":"stop","seq":6)"));
}

TEST(ZonePublisher, AnotherSiteEndsTheOldZonesAsAStopAndPublishesTheNewOne) {
    FakeBroker fake;
    const auto t0 = ZonePublisher::Clock::now();
    ZonePublisher zones(site(), "p/", std::chrono::hours(1), fake.broker());
    zones.connected();
    fake.await(3);
    zones.reportAt(3, 300, 200, t0, 1000);  // in the dock: its state and its enter
    fake.await(5);

    SiteFileCheck other = parseSiteFile(
        R"({"frame":{"metres_per_unit":0.02},"zones":[{"id":"gate","circle_m":{"center":[6,4],)"
        R"("radius":1}}],"hysteresis":{"margin_m":0.3,"dwell_ms":0}})",
        "t");
    ASSERT_TRUE(other.site);
    zones.replaceSite(std::move(*other.site));
    std::vector<Sent> sent = fake.await(5 + 4, 5);
    EXPECT_THAT(topics(sent), ElementsAre("p/zones/dock retained qos1", "p/zones/dock/events qos1",
                                          "p/site retained qos1", "p/zones/gate retained qos1"));
    EXPECT_THAT(sent[0].payload, HasSubstr(R"("tags":[])"));
    EXPECT_THAT(sent[1].payload, HasSubstr(R"("event":"leave","reason":"stop","seq":2)"));
    EXPECT_THAT(sent[2].payload, HasSubstr("gate"));

    // The new plan's frame and zones from the next report on; the sequence goes on.
    zones.reportAt(3, 300, 200, t0 + std::chrono::milliseconds(10), 1010);  // (6 m, 4 m)
    sent = fake.await(9 + 2, 9);
    EXPECT_THAT(topics(sent),
                ElementsAre("p/zones/gate retained qos1", "p/zones/gate/events qos1"));
    EXPECT_THAT(sent[1].payload, HasSubstr(R"("event":"enter","reason":"dwell","seq":3,"tag":3)"));
    EXPECT_EQ(zones.streamFields(3, 300, 200), R"(,"xm":6.000,"ym":4.000,"zones":["gate"])");
}

TEST(ZonePublisher, AnOutageKeepsTheNewestAndCountsTheDropped) {
    FakeBroker fake;
    fake.up = false;
    const auto t0 = ZonePublisher::Clock::now();
    ZonePublisher zones(site(), "p/", std::chrono::hours(1), fake.broker(), 2);
    for (int i = 0; i < 5; ++i) {
        zones.reportAt(3, i % 2 == 0 ? 300 : 900, 200, t0 + std::chrono::milliseconds(i), i);
    }
    zones.stop();  // its leave too is kept, the broker being away
    const ZonePublisher::ReplayHeld held = zones.replayHeld();
    EXPECT_EQ(held.held, 2u);
    EXPECT_EQ(held.dropped, 4u);  // of six: enter, leave, enter, leave, enter, the stop's leave
    EXPECT_TRUE(fake.await(0).empty());
}

}  // namespace
