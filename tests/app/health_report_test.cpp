// The health message: its exact text from the facts of one instant, when the reporter publishes
// it, and the counters it carries against scripted sessions of commands and requests, with the
// broker replaced by a recorder.

#include "health_report.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <fstream>
#include <nlohmann/json.hpp>
#include <sstream>
#include <string>
#include <vector>

#include "command_channel.h"
#include "gateway_counters.h"
#include "output_capture.h"
#include "recording_broker.h"
#include "tag_position_store.h"

namespace {

using namespace std::chrono_literals;
using test_support::OutputCapture;
using test_support::RecordingBroker;

// Three kinds of check meet here: the health text is compared character for character with given
// facts, the reporter's timing is driven by invented time points, and the counters are read before
// and after a scripted session. The counters and the stored reports belong to the whole process,
// so the cases compare differences rather than totals where earlier cases may have counted. The
// last case closes the circle by turning the documented example back into facts and rendering it
// again.
TEST(HealthPayload, EveryMemberFromTheFacts) {
    HealthFacts streaming;
    streaming.version = "1.2.0";
    streaming.wall_ms = 1766330000123;
    // Durations are cut to whole seconds, not rounded: 3725999 ms is written as 3725 and the 61500
    // ms below as 61. The age of the last report stays in milliseconds.
    streaming.uptime = 3725999ms;
    streaming.connected_for = 61500ms;
    streaming.serial = SerialStatus::streaming;
    streaming.last_report_age = 87ms;
    streaming.tags_seen = 4;
    streaming.tags_present = 3;
    streaming.rss_kb = 5120;
    // Designated initializers must follow the order in which the members are declared, so a new
    // counter has to be added at its matching place.
    streaming.counts = {.reports = 90210,
                        .crc_errors = 37,
                        .dropped_bytes = 703,
                        .reopens = 2,
                        .connections = 3,
                        .losses = 2,
                        .oversized = 1,
                        .answered = 12,
                        .refused = 5,
                        .bindings = 2,
                        .cut_frames = 4};
    // Leaves the rest at its defaults. The two unset durations are written as -1, which keeps
    // "never" apart from a true 0, and the serial state reads opening.
    HealthFacts starting;
    starting.version = "1.2.0";
    starting.wall_ms = 5;
    HealthFacts with_site = starting;
    // This member is optional and appears in the message only when set; the payload of the case
    // before has no zone_replay at all.
    with_site.zone_replay = HealthFacts::ZoneReplay{3, 1};
    const struct {
        const char* what;
        HealthFacts facts;
        const char* payload;
    } cases[] = {
        {"streaming", streaming,
         R"({"version":"1.2.0","ts":1766330000123,"uptime_s":3725,)"
         R"("broker":{"connections":3,"losses":2,"connected_s":61},)"
         R"("serial":{"state":"streaming","reports":90210,"crc_errors":37,"dropped_bytes":703,)"
         R"("reopens":2,"last_report_age_ms":87,"cut_frames":4},)"
         R"("requests":{"answered":12,"refused":5,"oversized":1},)"
         R"("tags":{"seen":4,"present":3},"bindings":2,"rss_kb":5120})"},
        {"before the first connection and the first report", starting,
         R"({"version":"1.2.0","ts":5,"uptime_s":0,)"
         R"("broker":{"connections":0,"losses":0,"connected_s":-1},)"
         R"("serial":{"state":"opening","reports":0,"crc_errors":0,"dropped_bytes":0,)"
         R"("reopens":0,"last_report_age_ms":-1,"cut_frames":0},)"
         R"("requests":{"answered":0,"refused":0,"oversized":0},)"
         R"("tags":{"seen":0,"present":0},"bindings":0,"rss_kb":0})"},
        {"with a site: the zone events held for the reconnection", with_site,
         R"({"version":"1.2.0","ts":5,"uptime_s":0,)"
         R"("broker":{"connections":0,"losses":0,"connected_s":-1},)"
         R"("serial":{"state":"opening","reports":0,"crc_errors":0,"dropped_bytes":0,)"
         R"("reopens":0,"last_report_age_ms":-1,"cut_frames":0},)"
         R"("requests":{"answered":0,"refused":0,"oversized":0},)"
         R"("tags":{"seen":0,"present":0},"bindings":0,"rss_kb":0,)"
         R"("zone_replay":{"held":3,"dropped":1}})"},
    };
    for (const auto& c : cases) {
        // Compares text, not parsed JSON, so the order of the members and the absence of spaces
        // are part of what is fixed.
        EXPECT_EQ(healthPayload(c.facts), c.payload) << c.what;
    }
    EXPECT_EQ(healthTopic("gw-17"), "positioning/gw-17/health");
    // The one-line summary leaves out bindings and cut_frames, though both are non-zero in these
    // counts.
    EXPECT_EQ(
        healthSummary(streaming.counts),
        "报告 90210，CRC 错误 37，丢弃字节 703，重开 2，连接 3/断开 2，应答 12，拒绝 5，超长 1");
}

TEST(HealthPayload, ResidentMemoryIsRead) {
    // The figure differs from run to run, so being above zero is all that can be asked of it.
    EXPECT_GT(residentKilobytes(), 0u);
}

// Publishes at the first tick that has a client, then once per interval; a connection publishes
// at once and the interval starts again from there; interval 0 publishes nothing.
TEST(HealthReporter, PublishesAtTheIntervalAndAtEachConnection) {
    using Clock = HealthReporter::Clock;
    // Time is passed in by the caller, so two hours of steps run without waiting.
    const Clock::time_point t0{};
    const struct {
        const char* what;
        std::chrono::milliseconds interval;
        std::vector<std::pair<std::chrono::milliseconds, bool>> steps;  // (time, connection?)
        // In the second case the connection at 30000 publishes and moves the next message to
        // 90000; 60000, due by the old count, stays silent, and so does 89999. In the last case an
        // interval of 0 silences even the connection.
        std::vector<long> published_at_ms;
    } cases[] = {
        {"every 60 s",
         60s,
         {{0ms, false},
          {300ms, false},
          {59900ms, false},
          {60000ms, false},
          {119999ms, false},
          {120000ms, false}},
         {0, 60000, 120000}},
        {"a connection restarts the interval",
         60s,
         {{0ms, false}, {30000ms, true}, {60000ms, false}, {89999ms, false}, {90000ms, false}},
         {0, 30000, 90000}},
        {"off", 0ms, {{0ms, true}, {60000ms, false}, {3600000ms, false}}, {}},
    };
    for (const auto& c : cases) {
        std::vector<long> published;
        // The publish callback receives only the text, so the time of each message is taken from
        // the gathering that produced it.
        Clock::time_point gathered_at{};
        HealthReporter reporter(c.interval, [&](Clock::time_point now) {
            gathered_at = now;
            return HealthFacts{};
        });
        // This tick must not use up the first message: the step at 0 ms in the first two cases
        // still has to publish one.
        reporter.tick(t0);  // no client yet: nothing, and the first message is still due
        reporter.setPublish([&](const std::string& payload) {
            EXPECT_EQ(payload, healthPayload(HealthFacts{}));
            published.push_back(
                std::chrono::duration_cast<std::chrono::milliseconds>(gathered_at - t0).count());
        });
        for (const auto& [at, connection] : c.steps) {
            if (connection) {
                reporter.publishNow(t0 + at);
            } else {
                reporter.tick(t0 + at);
            }
        }
        EXPECT_EQ(published, c.published_at_ms) << c.what;
    }
}

// The counters of the requests against scripted sessions: every answer, every refusal by a
// rule on any topic, the bound topics.
TEST(GatewayCounters, CountEveryAnswerAndRefusalOfASession) {
    // An empty topic marks a message for the command handler; a request instead carries the topic
    // of its device. The tag goes in as a JSON string, which lets the cases pass "x".
    const auto bind = [](const std::string& dev_id, const std::string& tag) {
        return std::pair<std::string, std::string>{
            "", R"({"head":{"message_type":5000},"body":{"dev_id":")" + dev_id + R"(","id":")" +
                    tag + R"("}})"};
    };
    const auto request = [](const std::string& dev_id, const std::string& payload) {
        return std::pair<std::string, std::string>{"app2dev/" + dev_id, payload};
    };
    const std::string ask = R"({"head":{"message_type":3}})";
    // Binds T1 to tag 1 and so on up to T20 with tag 20, then lets T21 ask for tag 0. The first
    // twenty are answered, the last is refused, and the bindings stay at 20.
    std::vector<std::pair<std::string, std::string>> fill;
    for (int tag = 1; tag <= 21; ++tag) {
        fill.push_back(bind("T" + std::to_string(tag), tag == 21 ? "0" : std::to_string(tag)));
    }
    const struct {
        const char* what;
        std::vector<std::pair<std::string, std::string>> messages;  // topic ("" = command), text
        // Of the nine messages in the third case, only the bind of A to tag 3 is answered. Three
        // binds before it fail on the device id or the tag, three requests after it fail on their
        // content, and the last two commands fail on an unknown message type and a numeric dev_id:
        // 1 answered, 8 refused.
        uint64_t answered;
        uint64_t refused;
        uint64_t bindings;
    } cases[] = {
        {"binds and requests", {bind("A", "3"), request("A", ask), request("A", ask)}, 3, 0, 1},
        {"an identical rebind answers again", {bind("A", "3"), bind("A", "3")}, 2, 0, 1},
        {"bad dev_id, bad tag, wrong type",
         {bind("a/+", "3"),
          bind("A", "21"),
          bind("A", "x"),
          bind("A", "3"),
          request("A", R"({"head":{"message_type":"3"}})"),
          request("A", "3.0"),
          request("A", "not json"),
          {"", R"({"head":{"message_type":7}})"},
          {"", R"({"head":{"message_type":5000},"body":{"dev_id":1,"id":"3"}})"}},
         1,
         8,
         1},
        {"a full table refuses the 21st tag", fill, 20, 1, 20},
    };
    for (const auto& c : cases) {
        OutputCapture capture;
        RecordingBroker broker;
        // A new table for each case, so that bindings start from none. The channel keeps pointers
        // to this table and to last_record, which therefore must live as long as the handler is
        // used.
        deviceTable bindings;
        positioningMapData last_record{};
        CommandChannel channel;
        channel.broker = broker.link();
        channel.position_topic = "positioning/gw-1";
        channel.bindings = &bindings;
        channel.last_record = &last_record;
        // Gives any tag a fixed position, so a request is answered without a serial line behind
        // it.
        channel.position_of = [](int tag) { return positioningMapData{tag, 500, 500, 1, 2, 0}; };
        channel.start_reboot = [] { return true; };
        channel.delivered_retained = [] { return false; };
        const JsonMessageCallback command_handler = make_command_handler(channel);
        // Taken after the setup and before the first message, so the differences below belong to
        // this session alone.
        const GatewayCounts before = gatewayCounters().snapshot();
        for (const auto& [topic, payload] : c.messages) {
            // Commands go straight to the handler. Requests go through the recorder by topic, so
            // they reach whatever was subscribed to for that device.
            if (topic.empty()) {
                RecordingBroker::deliver(command_handler, "ser2dev/gw-1", payload);
            } else {
                broker.deliver(topic, payload);
            }
        }
        const GatewayCounts after = gatewayCounters().snapshot();
        EXPECT_EQ(after.answered - before.answered, c.answered) << c.what;
        // Checks the counter against the recorder as well: an answer counted but not published, or
        // published but not counted, would separate the two.
        EXPECT_EQ(after.answered - before.answered, broker.published.size()) << c.what;
        EXPECT_EQ(after.refused - before.refused, c.refused) << c.what;
        // Compared as it stands and not as a difference, because it tells how many devices are
        // bound now and does not add up over the sessions.
        EXPECT_EQ(after.bindings, c.bindings) << c.what;
    }
}

// Reports are counted as they are stored; a tag is present while it reported lately.
TEST(GatewayCounters, ReportsStoredAndTagsPresent) {
    // Builds a report that differs only in its tag number, held in byte 8. Byte 10 decides whether
    // the position is valid, as the frame altered further down shows.
    const auto report = [](uint8_t tag) {
        std::vector<uint8_t> frame(19, 0);
        frame[0] = 0x01;
        frame[1] = 0x03;
        frame[2] = 14;
        frame[8] = tag;
        frame[10] = 0x01;
        return frame;
    };
    OutputCapture capture;
    const uint64_t before = gatewayCounters().snapshot().reports;
    for (int k = 0; k < 37; ++k) {
        // 1 + k % 3 runs through tags 1, 2, 3 and starts over, so 37 reports come from just three
        // tags. The two numbers differ on purpose: one counts reports, the other tags.
        onSerialMessageReceived(report(static_cast<uint8_t>(1 + k % 3)));
    }
    // Uses a tag not seen above, so storing it by mistake would show twice: 38 reports and 4 tags
    // present.
    std::vector<uint8_t> invalid = report(4);
    invalid[10] = 0x00;  // no valid position: not stored
    onSerialMessageReceived(invalid);
    EXPECT_EQ(gatewayCounters().snapshot().reports - before, 37u);
    // Read after the last report, so no stored time can lie ahead of it.
    const auto now = std::chrono::steady_clock::now();
    EXPECT_EQ(tags_present(now, 5s), 3);
    // Moves the clock and not the reports: at six seconds all three are older than the window of
    // five.
    EXPECT_EQ(tags_present(now + 6s, 5s), 0);
    // The result is optional, and the next line dereferences it.
    ASSERT_TRUE(last_report_stored());
    EXPECT_LE(*last_report_stored(), now);
}

// The example an operator reads in docs/mqtt-interface.md is what this version sends: its facts
// put through the payload give the example again, byte for byte, with this program's version.
// A member added to the message, or a new release, shows here until the example is mended.
TEST(HealthPayload, TheDocumentedExampleIsWhatThisVersionSends) {
    std::ifstream file(GATEWAY_DOCS_DIR "/mqtt-interface.md");
    ASSERT_TRUE(file) << GATEWAY_DOCS_DIR "/mqtt-interface.md";
    std::string example;
    // Takes the first line that starts with the version member, so the example must stay on one
    // line without indentation to be found.
    for (std::string line; std::getline(file, line);) {
        if (line.starts_with(R"({"version":)")) {
            example = line;
            break;
        }
    }
    ASSERT_FALSE(example.empty()) << "no health message example in docs/mqtt-interface.md";
    const nlohmann::json j = nlohmann::json::parse(example);
    // An expectation, so the comparison of the whole text still runs and shows other differences
    // at the same time.
    EXPECT_EQ(j.at("version").get<std::string>(), runningVersion())
        << "the example in docs/mqtt-interface.md names another version";

    HealthFacts facts;
    facts.version = j.at("version").get<std::string>();
    facts.wall_ms = j.at("ts").get<int64_t>();
    // The example holds whole seconds, which is enough: the payload cuts fractions off, so the
    // same number comes out again.
    facts.uptime = std::chrono::seconds(j.at("uptime_s").get<int64_t>());
    const nlohmann::json& broker = j.at("broker");
    const nlohmann::json& serial = j.at("serial");
    // The message writes -1 for a gateway that is not connected. The optional is then left unset,
    // and healthPayload turns it back into -1; the report's age below is handled the same way.
    if (broker.at("connected_s").get<int64_t>() >= 0) {
        facts.connected_for = std::chrono::seconds(broker.at("connected_s").get<int64_t>());
    }
    // Finds the status by its written name, using the function that names it. A name matching none
    // of the four leaves the default in place, and the final comparison then fails unless that
    // name was opening.
    for (const SerialStatus status : {SerialStatus::opening, SerialStatus::streaming,
                                      SerialStatus::silent, SerialStatus::lost}) {
        if (serial.at("state").get<std::string>() == serialStatusName(status)) {
            facts.serial = status;
        }
    }
    if (serial.at("last_report_age_ms").get<int64_t>() >= 0) {
        facts.last_report_age =
            std::chrono::milliseconds(serial.at("last_report_age_ms").get<int64_t>());
    }
    facts.tags_seen = j.at("tags").at("seen").get<int>();
    facts.tags_present = j.at("tags").at("present").get<int>();
    facts.rss_kb = j.at("rss_kb").get<uint64_t>();
    // Reading with at() throws if the example lacks one of these members, which fails the case
    // before the texts are compared.
    facts.counts = {.reports = serial.at("reports").get<uint64_t>(),
                    .crc_errors = serial.at("crc_errors").get<uint64_t>(),
                    .dropped_bytes = serial.at("dropped_bytes").get<uint64_t>(),
                    .reopens = serial.at("reopens").get<uint64_t>(),
                    .connections = broker.at("connections").get<uint64_t>(),
                    .losses = broker.at("losses").get<uint64_t>(),
                    .oversized = j.at("requests").at("oversized").get<uint64_t>(),
                    .answered = j.at("requests").at("answered").get<uint64_t>(),
                    .refused = j.at("requests").at("refused").get<uint64_t>(),
                    .bindings = j.at("bindings").get<uint64_t>()};
    EXPECT_EQ(healthPayload(facts), example)
        << "docs/mqtt-interface.md's health example is not what this version sends";
}

}  // namespace
