// A storm of clients that share the controller's identifier: the broker hands the session to each
// newcomer in turn, and the controller loses its connection again and again within seconds of
// making it. It must come through without a fault (this also runs under the sanitizers), say
// once what is probably going on, slow its reconnections down, and serve again once the storm
// is over. GATEWAY_STORM_S sets the length of the storm (default 60 s).

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>

#include <chrono>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

#include "counter.h"
#include "mosquitto_broker.h"
#include "mqtt_controller.h"
#include "output_capture.h"
#include "test_peer.h"

namespace {

using namespace std::chrono_literals;
using test_support::Counter;
using test_support::MosquittoBroker;
using test_support::OutputCapture;
using test_support::TestPeer;
using test_support::unique_client_id;

std::chrono::seconds storm_length() {
    const char* seconds = std::getenv("GATEWAY_STORM_S");
    return std::chrono::seconds(seconds != nullptr ? std::atoi(seconds) : 60);
}

TEST(TakeoverStorm, TheControllerComesThroughWarnsOnceAndServesAgain) {
    OutputCapture capture;
    MosquittoBroker broker({}, {}, false);
    const std::string id = unique_client_id("gw");
    Counter delivered;
    MqttController controller(broker.uri(), id);
    controller.subscribe("storm/t", 0,
                         [&delivered](const std::string&, const std::string&) { delivered.add(); });
    ASSERT_TRUE(controller.connect("", "", true));

    // Other processes, so that the controller's library stays the only one in this process,
    // as in the gateway. mosquitto_sub connects again whenever its session is taken over.
    std::vector<pid_t> others;
    others.reserve(8);
    for (int k = 0; k < 8; ++k) {
        others.push_back(
            test_support::spawn({"mosquitto_sub", "-h", "127.0.0.1", "-p",
                                 std::to_string(broker.port()), "-i", id, "-t", "storm/other"},
                                "/dev/null"));
    }
    std::this_thread::sleep_for(storm_length());
    for (const pid_t pid : others) {
        ::kill(pid, SIGTERM);
        ::waitpid(pid, nullptr, 0);
    }

    const std::string takeover = "很可能另一个客户端使用了同一客户端标识";
    const auto warnings = [&] {
        std::size_t n = 0;
        for (const auto& line : capture.err.lines()) {
            n += line.find(takeover) != std::string::npos ? 1 : 0;
        }
        return n;
    };
    EXPECT_EQ(warnings(), 1u);
    // The loss lines give a reason even though the library gives none.
    for (const auto& line : capture.err.lines()) {
        if (line.rfind("错误：连接已丢失。原因: ", 0) == 0) {
            EXPECT_NE(line, "错误：连接已丢失。原因: ");
        }
    }

    // Serving again: the back-off has it wait half a minute or so after its last loss.
    ASSERT_TRUE(test_support::eventually(
        [&] {
            if (!controller.isConnected()) {
                return false;
            }
            const int before = delivered.value();
            TestPeer peer(broker.uri());
            peer.publish("storm/t", "after");
            return delivered.wait_for(before + 1, 2s);
        },
        120s));
}

}  // namespace
