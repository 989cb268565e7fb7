// The command line: --help and --version answered, other options refused with the usage, the
// rest taken as the serial device path; the usage lists every setting and every exit status.

#include "command_line.h"

#include <gtest/gtest.h>

#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "gateway_settings.h"

namespace {

struct ArgumentCase {
    std::vector<const char*> argv;
    std::optional<int> status;
};

TEST(InfoOption, HelpAndVersionAreAnsweredOtherOptionsRefusedTheRestIsTheSerialPath) {
    const ArgumentCase cases[] = {
        {{"positioning_gateway"}, std::nullopt},
        {{"positioning_gateway", "/dev/ttyUSB1"}, std::nullopt},
        {{"positioning_gateway", "-h"}, kExitConfigError},
        {{"positioning_gateway", "-V"}, kExitConfigError},
        {{"positioning_gateway", "--helpme"}, kExitConfigError},
        {{"positioning_gateway", "--bogus", "/dev/ttyUSB0"}, kExitConfigError},
        // The serial device is the first argument; the others are ignored, each with a warning.
        {{"positioning_gateway", "/dev/ttyUSB0", "--help"}, std::nullopt},
        {{"positioning_gateway", "/dev/ttyUSB0", "/dev/ttyUSB1"}, std::nullopt},
        {{"positioning_gateway", "--help"}, 0},
        {{"positioning_gateway", "--version"}, 0},
        {{"positioning_gateway", "--version", "/dev/ttyUSB0"}, 0},
    };
    for (const auto& c : cases) {
        std::ostringstream out;
        std::ostringstream err;
        EXPECT_EQ(answerInfoOption(static_cast<int>(c.argv.size()), c.argv.data(), out, err),
                  c.status)
            << c.argv[1];
        // The answer on standard output, a refusal with the usage on standard error.
        const bool refused = c.status == kExitConfigError;
        EXPECT_EQ(out.str().empty(), !c.status.has_value() || refused) << c.argv[1];
        EXPECT_EQ(err.str().find(gatewayUsage()) != std::string::npos, refused) << c.argv[1];
        const bool ignored = !c.status && c.argv.size() > 2;
        EXPECT_EQ(err.str().find("警告：多余的参数 ") != std::string::npos, ignored) << c.argv[1];
    }
}

TEST(InfoOption, VersionIsOneLine) {
    const char* argv[] = {"positioning_gateway", "--version"};
    std::ostringstream out;
    std::ostringstream err;
    answerInfoOption(2, argv, out, err);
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
