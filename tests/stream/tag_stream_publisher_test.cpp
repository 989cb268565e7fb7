// The position stream's thread with a recording publish function: a report leaves at once, the
// reports of a burst are coalesced into the latest, a reconnection publishes every tag again,
// and the stop marks the present tags absent before it returns.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "tag_stream_publisher.h"

namespace {

using namespace std::chrono_literals;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::Pair;
using ::testing::StartsWith;

class Recorder {
  public:
    TagStreamPublisher::Publish publish() {
        return [this](const std::string& topic, const std::string& payload) {
            std::lock_guard<std::mutex> lock(mutex_);
            sent_.emplace_back(topic, payload);
            changed_.notify_all();
        };
    }

    // Waits (at most a generous while) until `count` messages have been sent.
    std::vector<std::pair<std::string, std::string>> waitFor(std::size_t count) {
        std::unique_lock<std::mutex> lock(mutex_);
        changed_.wait_for(lock, 10s, [&] { return sent_.size() >= count; });
        return sent_;
    }

    std::vector<std::pair<std::string, std::string>> sent() {
        std::lock_guard<std::mutex> lock(mutex_);
        return sent_;
    }

  private:
    std::mutex mutex_;
    std::condition_variable changed_;
    std::vector<std::pair<std::string, std::string>> sent_;
};

TEST(TagStreamPublisher, PublishesAtOnceCoalescesRepublishesAndMarksAbsentAtTheStop) {
    Recorder recorder;
    TagStreamPublisher stream("positioning/gw-1/tags/", TagStreamTiming{50ms, 3600s},
                              recorder.publish());
    stream.report(3, 100, 200);
    auto sent = recorder.waitFor(1);
    ASSERT_EQ(sent.size(), 1u);
    EXPECT_EQ(sent[0].first, "positioning/gw-1/tags/3");
    EXPECT_THAT(sent[0].second, StartsWith(R"({"id":3,"present":true,"seq":1,"ts":)"));
    EXPECT_THAT(sent[0].second, HasSubstr(R"(,"x":100,"y":200})"));

    // A burst right after: one message at the interval's end, with the last report and count.
    for (uint16_t k = 1; k <= 50; ++k) {
        stream.report(3, k, k);
    }
    stream.report(17, 7, 8);
    sent = recorder.waitFor(3);
    ASSERT_EQ(sent.size(), 3u);
    if (sent[1].first != "positioning/gw-1/tags/17") {
        std::swap(sent[1], sent[2]);  // a late wake-up sends both in one pass, in tag order
    }
    EXPECT_EQ(sent[1].first, "positioning/gw-1/tags/17");
    EXPECT_EQ(sent[2].first, "positioning/gw-1/tags/3");
    EXPECT_THAT(sent[2].second, HasSubstr(R"("present":true,"seq":51,)"));
    EXPECT_THAT(sent[2].second, HasSubstr(R"(,"x":50,"y":50})"));

    stream.republishAll();
    sent = recorder.waitFor(5);
    ASSERT_EQ(sent.size(), 5u);
    EXPECT_EQ(sent[3].first, "positioning/gw-1/tags/3");
    EXPECT_EQ(sent[4].first, "positioning/gw-1/tags/17");
    EXPECT_EQ(sent[3].second, sent[2].second);
    EXPECT_EQ(sent[4].second, sent[1].second);

    stream.stop();
    sent = recorder.sent();
    ASSERT_EQ(sent.size(), 7u);
    EXPECT_THAT(sent[5].second, StartsWith(R"({"id":3,"present":false,"seq":51,)"));
    EXPECT_THAT(sent[6].second, StartsWith(R"({"id":17,"present":false,"seq":1,)"));

    stream.report(3, 1, 1);  // after the stop: nothing more
    stream.stop();
    EXPECT_EQ(recorder.sent().size(), 7u);
}

TEST(TagStreamPublisher, TheTimestampIsTheWallClockOfTheReport) {
    Recorder recorder;
    TagStreamPublisher stream("t/", TagStreamTiming{10ms, 5s}, recorder.publish());
    const auto wall_ms = [] {
        return std::chrono::duration_cast<std::chrono::milliseconds>(
                   std::chrono::system_clock::now().time_since_epoch())
            .count();
    };
    const int64_t before = wall_ms();
    stream.report(1, 0, 0);
    const int64_t after = wall_ms();
    const auto sent = recorder.waitFor(1);
    ASSERT_EQ(sent.size(), 1u);
    const std::string& payload = sent[0].second;
    const auto ts_at = payload.find(R"("ts":)") + 5;
    const int64_t ts = std::stoll(payload.substr(ts_at, payload.find(',', ts_at) - ts_at));
    EXPECT_GE(ts, before);
    EXPECT_LE(ts, after);
}

// The filter in each plane: the first report is the filtered position, in raw units beside x
// and y, and with the site's frame in metres beside those too.
TEST(TagStreamPublisher, TheFilteredPositionInTheFramesPlane) {
    const struct {
        const char* what;
        std::optional<AffineFrame> frame;
        const char* fields;
    } cases[] = {
        {"raw", std::nullopt, R"(,"x":1500,"xf":1500.0,"y":250,"yf":250.0})"},
        // Millimetres turned by 90 degrees about raw (500, 0): raw (1500, 250) is (-0.25, 1).
        {"site frame", placementFrame({500, 0}, 0.001, 90, false).frame,
         R"(,"x":1500,"xf":1500.0,"xmf":-0.250,"y":250,"yf":250.0,"ymf":1.000})"},
    };
    for (const auto& c : cases) {
        Recorder recorder;
        TagStreamPublisher stream("t/", TagStreamTiming{10ms, 5s}, recorder.publish());
        stream.setFilter(FilterSettings{3}, c.frame);
        stream.report(4, 1500, 250);
        const auto sent = recorder.waitFor(1);
        ASSERT_EQ(sent.size(), 1u) << c.what;
        EXPECT_THAT(sent[0].second, HasSubstr(c.fields)) << c.what;
    }
}

}  // namespace
