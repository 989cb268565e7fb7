// The controller's connection to a real broker: connecting, logging in, disconnecting, and what
// it does when the broker goes away and comes back.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "mosquitto_broker.h"
#include "mqtt_controller.h"
#include "mqtt_used.h"
#include "output_capture.h"
#include "test_peer.h"

namespace {

using test_support::eventually;
using test_support::free_loopback_port;
using test_support::MosquittoBroker;
using test_support::OutputCapture;
using test_support::TestPeer;
using test_support::unique_client_id;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::IsEmpty;
using ::testing::Not;
using ::testing::StartsWith;

const char kConnecting[] = "正在连接到 MQTT 代理...";
const char kConnected[] = "连接成功！";
const char kDisconnecting[] = "正在断开与 MQTT 代理的连接...";
const char kDisconnected[] = "已断开连接。";
// Only the start of a line, since the cause follows it: the tests match this one and the loss line
// as prefixes, while the four above are whole lines compared for equality.
const char kConnectFailed[] = "错误：连接时发生异常 - ";
const char kLost[] = "错误：连接已丢失。原因: ";

// Runs one controller through connect, a repeated connect, disconnect, a repeated disconnect,
// connect and destruction, once per protocol choice. The calls that must do nothing are checked by
// the exact list of lines at the end, where one extra line would fail.
TEST(Connection, ConnectIsReportedAndDisconnectUndoesIt) {
    // Keep-alive 60 s and a clean session, with the protocol asked for (mosquitto's p2 is
    // 3.1.1, p5 is 5); automatic is 5 with a broker that speaks it.
    const std::vector<std::pair<MqttVersionChoice, std::string>> versions = {
        {MqttVersionChoice::v3_1_1, "p2"},
        {MqttVersionChoice::automatic, "p5"},
        {MqttVersionChoice::v5, "p5"},
    };
    // Capture and broker are new in each round, so the occurrence count of 2 and the list of eight
    // lines hold for every version.
    for (const auto& [choice, protocol] : versions) {
        OutputCapture capture;
        MosquittoBroker broker;
        const std::string id = unique_client_id("gw");
        // Held by pointer so that the test can destroy it midway and still read what its
        // destructor printed.
        auto controller = std::make_unique<MqttController>(broker.uri(), id);
        controller->setProtocolVersion(choice);

        ASSERT_TRUE(controller->connect("", "", false));
        EXPECT_TRUE(controller->isConnected()) << "connect returned before the flag was set";
        ASSERT_TRUE(capture.out.wait_for_line(kConnected));
        // The match runs to the end of the log line, so it also shows that no user name was sent:
        // one would stand after k60, as the login tests below expect.
        EXPECT_TRUE(broker.wait_for_log_line_ending("as " + id + " (" + protocol + ", c1, k60)."))
            << protocol;
        EXPECT_EQ(controller->sessionVersion(), protocol == "p5" ? kMqttVersion5 : kMqttVersion311);

        // Connecting again while connected is a no-op.
        EXPECT_TRUE(controller->connect("", "", false));
        controller->disconnect();
        EXPECT_FALSE(controller->isConnected());
        controller->disconnect();  // not connected: silent

        // A connected controller disconnects when it is destroyed.
        ASSERT_TRUE(controller->connect("", "", false));
        // The second occurrence, as the first connect left one already. The line comes from the
        // library's thread, so destroying the controller without this wait could change the order
        // checked below.
        ASSERT_TRUE(capture.out.wait_for_line(kConnected, 2));
        controller.reset();

        // Two runs of the same four lines: the second ends through the destructor, which has to
        // print what an explicit disconnect prints.
        EXPECT_THAT(capture.out.lines(),
                    ElementsAre(kConnecting, kConnected, kDisconnecting, kDisconnected, kConnecting,
                                kConnected, kDisconnecting, kDisconnected))
            << protocol;
        EXPECT_THAT(capture.err.lines(), IsEmpty()) << protocol;
    }
}

TEST(Connection, NoBrokerListeningMakesConnectFail) {
    OutputCapture capture;
    MqttController controller("tcp://127.0.0.1:" + std::to_string(free_loopback_port()),
                              unique_client_id("gw"));

    // With the last argument false the failure is final: one announcement, one error line and no
    // retry.
    EXPECT_FALSE(controller.connect("", "", false));
    EXPECT_FALSE(controller.isConnected());
    EXPECT_THAT(capture.out.lines(), ElementsAre(kConnecting));
    ASSERT_EQ(capture.err.lines().size(), 1u);
    EXPECT_THAT(capture.err.lines()[0], StartsWith(kConnectFailed));
    EXPECT_GT(capture.err.lines()[0].size(), std::string(kConnectFailed).size())
        << "the library's text is missing";
}

TEST(Connection, SubscriptionRightAfterConnectIsNotRefused) {
    OutputCapture capture;
    MosquittoBroker broker;
    // The library reports the connection on its own thread, where the line comes first and the
    // flag after it. Holding that thread up at the line makes sure connect returns first.
    capture.out.stall_writes_of(kConnected, std::chrono::milliseconds(300));
    for (int round = 0; round < 3; ++round) {
        const std::string id = unique_client_id("gw");
        const std::string topic = "ser2dev/" + id;
        MqttTopicsHandler handler(broker.uri(), id);
        ASSERT_TRUE(handler.connect("", "", true));
        // Checked with no wait, while the reporting thread may still be held at its line: connect
        // itself has to answer for the state it returns.
        EXPECT_TRUE(handler.isConnected()) << "round " << round;
        handler.AddSubscription(topic, [](const std::string&, const json&) {});
        // Waits for either outcome, subscribed at once or put off, so that a wrong one fails at
        // the check below instead of running into the time-out.
        ASSERT_TRUE(eventually([&] {
            return capture.out.count("正在订阅主题: " + topic) +
                       capture.err.count("警告：未连接，主题 \"" + topic + "\" 将在连接后订阅。") >
                   0;
        }));
        // The topic is unique to the round, so earlier rounds add nothing: 0 would mean the
        // subscription was put off, 2 that it was made twice.
        EXPECT_EQ(capture.out.count("正在订阅主题: " + topic), 1u) << "round " << round;
    }
    for (const auto& line : capture.err.lines()) {
        EXPECT_THAT(line, Not(HasSubstr("将在连接后订阅")));
    }

    // And the subscription made at once is the one the broker delivers on.
    const std::string id = unique_client_id("gw");
    const std::string topic = "ser2dev/" + id;
    MqttTopicsHandler handler(broker.uri(), id);
    std::atomic<int> received{0};
    ASSERT_TRUE(handler.connect("", "", true));
    handler.AddSubscription(topic, [&](const std::string&, const json& j) {
        if (j == json{{"cmd", 1}}) {
            ++received;
        }
    });
    // The peer publishes once only, so the broker must hold the subscription first or the message
    // could be missed.
    ASSERT_TRUE(broker.wait_for_subscription(id, topic));
    TestPeer peer(broker.uri());
    peer.publish(topic, json{{"cmd", 1}}.dump());
    EXPECT_TRUE(eventually([&] { return received == 1; }));
}

// Each test gets its own fixture, hence an empty capture and a broker that knows just this one
// user.
class Login : public ::testing::Test {
  protected:
    static constexpr const char* kUser = "gateway";
    static constexpr const char* kPassword = "Tr0ub4dor-and-3";

    OutputCapture capture_;
    MosquittoBroker broker_{{{kUser, kPassword}}};

    // Sees only what was printed up to the call, so it belongs after the steps under test. The
    // password is a parameter because a refused one must not be printed either.
    void ExpectPasswordNeverPrinted(const std::string& password) {
        for (const auto& line : capture_.out.lines()) {
            EXPECT_THAT(line, Not(HasSubstr(password)));
        }
        for (const auto& line : capture_.err.lines()) {
            EXPECT_THAT(line, Not(HasSubstr(password)));
        }
    }
};

TEST_F(Login, RightPasswordIsAccepted) {
    const std::string id = unique_client_id("gw");
    MqttController controller(broker_.uri(), id);

    ASSERT_TRUE(controller.connect(kUser, kPassword, false));
    EXPECT_TRUE(controller.isConnected());
    EXPECT_TRUE(broker_.wait_for_log_line_ending("as " + id + " (p5, c1, k60, u'gateway')."));
    controller.disconnect();
    ExpectPasswordNeverPrinted(kPassword);
    EXPECT_THAT(capture_.err.lines(), IsEmpty());
}

TEST_F(Login, WrongPasswordIsRefusedWithTheLibrarysReason) {
    MqttController controller(broker_.uri(), unique_client_id("gw"));
    // Distinctive on purpose: the check searches for it as a substring, and an ordinary word might
    // turn up in the library's own text.
    const std::string wrong = "not-the-password-42";

    EXPECT_FALSE(controller.connect(kUser, wrong, false));
    EXPECT_FALSE(controller.isConnected());
    ASSERT_EQ(capture_.err.lines().size(), 1u);
    EXPECT_THAT(capture_.err.lines()[0], StartsWith(kConnectFailed));
    EXPECT_GT(capture_.err.lines()[0].size(), std::string(kConnectFailed).size());
    ExpectPasswordNeverPrinted(wrong);

    // The controller stays usable.
    EXPECT_TRUE(controller.connect(kUser, kPassword, false));
}

TEST_F(Login, ARefusedLoginIsExplainedAndOnFiveNamesItsReasonCode) {
    const std::vector<std::pair<MqttVersionChoice, std::string>> cases = {
        {MqttVersionChoice::v3_1_1, "（登录被拒绝：未获授权（用户名或密码错误））"},
        {MqttVersionChoice::automatic,
         "（登录被拒绝：未获授权（用户名或密码错误）；0x87 Not authorized）"},
    };
    for (const auto& [version, ending] : cases) {
        MqttController controller(broker_.uri(), unique_client_id("gw"));
        controller.setProtocolVersion(version);
        // Both cases share the fixture's capture, so lines are counted from here: 0 before the
        // first attempt, 1 before the second.
        const std::size_t before = capture_.err.lines().size();
        EXPECT_FALSE(controller.connect(kUser, "wrong", false));
        const std::vector<std::string> lines = capture_.err.lines();
        ASSERT_EQ(lines.size(), before + 1);
        EXPECT_THAT(lines.back(), StartsWith(kConnectFailed));
        // Matching the end, closing bracket included, also proves that on 3.1.1 no reason code is
        // appended.
        EXPECT_TRUE(lines.back().ends_with(ending)) << lines.back();
    }
}

TEST_F(Login, EmptyUserNameSendsNoCredentialsAtAll) {
    // The right password alone does not get in: it is not sent without a user name.
    MqttController controller(broker_.uri(), unique_client_id("gw"));
    EXPECT_FALSE(controller.connect("", kPassword, false));

    // An open broker shows what arrives: a connection without user name.
    MosquittoBroker open_broker;
    const std::string id = unique_client_id("gw");
    MqttController anonymous(open_broker.uri(), id);
    ASSERT_TRUE(anonymous.connect("", kPassword, false));
    EXPECT_TRUE(open_broker.wait_for_log_line_ending("as " + id + " (p5, c1, k60)."));
    // Covers the broker's whole log, which works because nobody logs in to it by name.
    EXPECT_THAT(open_broker.log(), Not(HasSubstr("u'")));
    ExpectPasswordNeverPrinted(kPassword);
}

TEST(ConnectionEvents, LossAndAutomaticReconnectAreReportedOnce) {
    OutputCapture capture;
    MosquittoBroker broker;
    MqttController controller(broker.uri(), unique_client_id("gw"));
    std::atomic<int> successes{0};
    std::atomic<int> losses{0};
    // Set before connecting so that the first connection is counted too; atomic because the
    // library's thread may run them.
    controller.setOnConnectSuccessCallback([&] { ++successes; });
    controller.setOnConnectionLostCallback([&](const std::string&) { ++losses; });

    ASSERT_TRUE(controller.connect("", "", true));
    ASSERT_TRUE(eventually([&] { return successes == 1; }));

    broker.stop();
    ASSERT_FALSE(capture.err.wait_for_prefix(kLost).empty());
    ASSERT_TRUE(eventually([&] { return losses == 1; }));
    // No wait here: the flag must be down by the time the loss callback has run.
    EXPECT_FALSE(controller.isConnected());

    // Refused while the connection is down.
    controller.publish("p/t", "x", 0, false);
    ASSERT_TRUE(capture.err.wait_for_line("错误：未连接，无法发布消息到主题 \"p/t\""));

    broker.start();
    // The second occurrence, after the one from the first connect. The retry comes on the
    // library's schedule, hence the long limit.
    ASSERT_TRUE(capture.out.wait_for_line(kConnected, 2, std::chrono::seconds(90)));
    ASSERT_TRUE(eventually([&] { return successes == 2; }));
    EXPECT_TRUE(controller.isConnected());
    // Attempts that failed while the broker was down must not count as further losses.
    EXPECT_EQ(losses, 1);
    // One announcement for two connections: an automatic reconnect reports its success but does
    // not announce the attempt.
    EXPECT_THAT(capture.out.lines(), ElementsAre(kConnecting, kConnected, kConnected));
}

}  // namespace
