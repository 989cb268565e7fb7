#include "gateway_settings.h"

#include <gtest/gtest.h>

#include <sstream>

namespace {

using namespace std::chrono_literals;

struct WaitLineCase {
    std::chrono::milliseconds delay;
    const char* seconds;
};

TEST(StartupWaitLine, GivesTheLengthInSecondsWithoutTrailingZeros) {
    const WaitLineCase cases[] = {
        {0ms, "0"},      {30s, "30"},    {2500ms, "2.5"},
        {250ms, "0.25"}, {1ms, "0.001"}, {86400s, "86400"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(startupWaitLine(c.delay),
                  std::string("等待 ") + c.seconds + " 秒后启动（GATEWAY_STARTUP_DELAY_S）...")
            << c.delay.count() << " ms";
    }
}

struct ArgumentCase {
    std::vector<const char*> argv;
    std::optional<int> status;
};

TEST(InfoOption, OnlyAnExactFirstHelpOrVersionIsAnsweredTheRestIsTheSerialPath) {
    const ArgumentCase cases[] = {
        {{"positioning_gateway"}, std::nullopt},
        {{"positioning_gateway", "/dev/ttyUSB1"}, std::nullopt},
        {{"positioning_gateway", "-h"}, std::nullopt},
        {{"positioning_gateway", "--helpme"}, std::nullopt},
        {{"positioning_gateway", "/dev/ttyUSB0", "--help"}, std::nullopt},
        {{"positioning_gateway", "--help"}, 0},
        {{"positioning_gateway", "--version"}, 0},
        {{"positioning_gateway", "--version", "/dev/ttyUSB0"}, 0},
    };
    for (const auto& c : cases) {
        std::ostringstream out;
        EXPECT_EQ(answerInfoOption(static_cast<int>(c.argv.size()), c.argv.data(), out), c.status)
            << c.argv.back();
        EXPECT_EQ(out.str().empty(), !c.status.has_value()) << c.argv.back();
    }
}

TEST(InfoOption, VersionIsOneLine) {
    const char* argv[] = {"positioning_gateway", "--version"};
    std::ostringstream out;
    answerInfoOption(2, argv, out);
    EXPECT_EQ(out.str(), gatewayVersionLine() + "\n");
    EXPECT_EQ(gatewayVersionLine().rfind("positioning_gateway ", 0), 0u);
}

TEST(Usage, ListsEverySettingWithItsDefaultAndEveryExitStatus) {
    const std::string usage = gatewayUsage();
    for (const GatewaySetting& setting : gatewaySettings()) {
        EXPECT_NE(usage.find("  " + std::string(setting.name) + " (default: " +
                             setting.defaultText() + ")\n      " + std::string(setting.meaning)),
                  std::string::npos)
            << setting.name;
        // A setting either has a value as its default or says what empty means.
        EXPECT_NE(setting.default_value.empty(), setting.empty_means.empty()) << setting.name;
    }
    for (const GatewayExitStatus& status : gatewayExitStatuses()) {
        EXPECT_NE(
            usage.find("  " + std::to_string(status.status) + "  " + std::string(status.when)),
            std::string::npos);
    }
}

}  // namespace
