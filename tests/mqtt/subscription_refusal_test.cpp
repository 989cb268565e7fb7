// A filter the broker refuses with a SUBACK failure, and a disconnect from a broker that stopped
// answering.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <mqtt/async_client.h>

#include <algorithm>
#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "mosquitto_broker.h"
#include "mqtt_controller.h"
#include "output_capture.h"
#include "test_peer.h"

namespace {

using test_support::MosquittoBroker;
using test_support::OutputCapture;
using test_support::unique_client_id;
using ::testing::HasSubstr;
using ::testing::StartsWith;

// Shared setting for the two refusal tests: the broker grants the ok/ filters they use and refuses
// the no/ ones. Members are built top to bottom and destroyed in reverse, so the capture is there
// before the broker and the controller, and the controller goes while its broker still exists.
class RefusedSubscription : public ::testing::Test {
  protected:
    void SetUp() override {
        // A fatal failure in SetUp keeps the test body from running, so the bodies can rely on a
        // connection.
        ASSERT_TRUE(controller_.connect("", "", false));
        capture_.out.wait_for_line("连接成功！");
    }

    OutputCapture capture_;
    MosquittoBroker broker_{{}, {"ok/#"}};
    const std::string id_ = unique_client_id("gw");
    MqttController controller_{broker_.uri(), id_};
};

bool has_line_starting(const std::vector<std::string>& lines, const std::string& start) {
    for (const auto& line : lines) {
        // A reverse search limited to position 0 can only match at the very start, which makes
        // this a prefix test that doesn't scan the rest of the line.
        if (line.rfind(start, 0) == 0) {
            return true;
        }
    }
    return false;
}

TEST_F(RefusedSubscription, LeavesTheRegistryAndIsNotRenewed) {
    const std::string refused = "错误：代理拒绝了主题 \"no/x\" 的订阅";
    controller_.subscribe("no/x", 0, [](const std::string&, const std::string&) {});
    ASSERT_TRUE(capture_.err.wait_until(
        [&](const auto& lines) { return has_line_starting(lines, refused); }));
    // Asked only after the refusal was reported, so its arrival at the broker shows that the
    // connection outlived the refusal.
    controller_.subscribe("ok/x", 0, [](const std::string&, const std::string&) {});
    ASSERT_TRUE(broker_.wait_for_subscription(id_, "ok/x"));

    controller_.resubscribeAll(0);
    // The 2 takes in the first subscription and its renewal. Waiting here lets the renewal happen
    // before the counts below look for a line that must be absent.
    ASSERT_TRUE(broker_.wait_for_subscription(id_, "ok/x", 2));
    EXPECT_EQ(capture_.out.count("正在重新订阅主题: ok/x"), 1u);
    EXPECT_EQ(capture_.out.count("正在重新订阅主题: no/x"), 0u);
    EXPECT_TRUE(controller_.isConnected());
    std::size_t refusals = 0;
    for (const auto& line : capture_.err.lines()) {
        refusals += line.rfind(refused, 0) == 0 ? 1 : 0;
    }
    // One refusal in total: a second request for no/x would have been refused again and raised
    // this to 2.
    EXPECT_EQ(refusals, 1u);
}

// The refused filter stands between two granted ones, so dropping the whole list, or what follows
// the refusal, would show as a missing renewal of ok/a or ok/c.
TEST_F(RefusedSubscription, OneRefusedFilterOfAListLeavesTheOthers) {
    controller_.subscribe(std::vector<std::string>{"ok/a", "no/b", "ok/c"}, 0,
                          [](const std::string&, const std::string&) {});
    ASSERT_TRUE(capture_.err.wait_until([](const auto& lines) {
        return has_line_starting(lines, "错误：代理拒绝了主题 \"no/b\" 的订阅");
    }));
    controller_.resubscribeAll(0);
    ASSERT_TRUE(broker_.wait_for_subscription(id_, "ok/c", 2));
    ASSERT_TRUE(broker_.wait_for_subscription(id_, "ok/a", 2));
    EXPECT_EQ(capture_.out.count("正在重新订阅主题: no/b"), 0u);
    // The prefix stops after "ok/", so it catches a refusal line for either granted filter.
    EXPECT_FALSE(has_line_starting(capture_.err.lines(), "错误：代理拒绝了主题 \"ok/"));
}

// Each version is refused once for a single filter and once within a list, and the whole line must
// match, not just its start.
TEST(RefusedSubscriptionLine, NamesTheCodeAsTheProtocolGivesIt) {
    // 3.1.1 knows one failure code; MQTT 5's reason code says why, by the standard's name.
    struct Case {
        MqttVersionChoice version;
        const char* reason;
    };
    const std::vector<Case> cases = {
        {MqttVersionChoice::v3_1_1, "（返回码 128），已从订阅表中移除。"},
        {MqttVersionChoice::automatic, "（原因码 0x87 Not authorized），已从订阅表中移除。"},
    };
    for (const Case& c : cases) {
        OutputCapture capture;
        MosquittoBroker broker({}, {"ok/#"});
        MqttController controller(broker.uri(), unique_client_id("gw"));
        controller.setProtocolVersion(c.version);
        ASSERT_TRUE(controller.connect("", "", false));
        controller.subscribe("no/one", 0, [](const std::string&, const std::string&) {});
        controller.subscribe(std::vector<std::string>{"ok/a", "no/two"}, 0,
                             [](const std::string&, const std::string&) {});
        for (const char* filter : {"no/one", "no/two"}) {
            const std::string line =
                std::string("错误：代理拒绝了主题 \"") + filter + "\" 的订阅" + c.reason;
            EXPECT_TRUE(capture.err.wait_until([&](const auto& lines) {
                return std::find(lines.begin(), lines.end(), line) != lines.end();
            })) << line
                << "\n"
                << capture.err.text();
        }
    }
}

TEST(BoundedDisconnect, EndsAlsoWhenTheBrokerStoppedAnswering) {
    OutputCapture capture;
    MosquittoBroker broker;
    MqttController controller(broker.uri(), unique_client_id("gw"));
    ASSERT_TRUE(controller.connect("", "", true));
    capture.out.wait_for_line("连接成功！");
    // Paused only once connected, so it is the disconnect that meets the silence.
    broker.pause();
    controller.disconnect();  // returns: the test would time out otherwise
    broker.resume();
    EXPECT_FALSE(controller.isConnected());
    EXPECT_EQ(capture.out.count("正在断开与 MQTT 代理的连接..."), 1u);
}

}  // namespace
