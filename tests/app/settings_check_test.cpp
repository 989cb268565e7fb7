// The settings check's own rules: which environment names are misspelt settings and the nearest
// setting named for each, and what stands in the way of a serial device path.

#include "settings_check.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

namespace {

// Each name is passed in alone, so a report can only be about that name.
TEST(UnknownSettings, EveryUnknownGatewayNameWithTheNearestSetting) {
    // The rows differ from their setting by swapped letters (PROT), one letter too many (HOSTS) or
    // a missing end (DELAY without _S). The prefix is matched with its case and at the start of
    // the name, which leaves the lower-case and the X names unreported.
    const struct {
        const char* name;
        const char* nearest;  // nullptr: not reported
    } cases[] = {
        {"GATEWAY_BROKER_PROT", "GATEWAY_BROKER_PORT"},
        {"GATEWAY_BROKER_HOSTS", "GATEWAY_BROKER_HOST"},
        {"GATEWAY_MQTT_PASSWD", "GATEWAY_MQTT_PASSWORD"},
        {"GATEWAY_STARTUP_DELAY", "GATEWAY_STARTUP_DELAY_S"},
        {"GATEWAY_HEALTH_INTERVAL", "GATEWAY_HEALTH_INTERVAL_S"},
        {"GATEWAY_DEVICEID_DIR", "GATEWAY_DEVICE_ID_DIR"},
        {"GATEWAY_BROKER_", "GATEWAY_BROKER_HOST"},  // a tie goes to the earlier setting
        {"GATEWAY_", "GATEWAY_PROBE"},               // the shortest name
        {"GATEWAY_BROKER_PORT", nullptr},            // a setting
        {"gateway_broker_prot", nullptr},            // not the gateway's name space
        {"PATH", nullptr},
        {"XGATEWAY_BROKER_PORT", nullptr},
    };
    for (const auto& c : cases) {
        const std::vector<UnknownSetting> unknown = unknownSettings({c.name});
        if (c.nearest == nullptr) {
            EXPECT_TRUE(unknown.empty()) << c.name;
            continue;
        }
        // ASSERT and not EXPECT, because unknown[0] must not be read from an empty list.
        ASSERT_EQ(unknown.size(), 1u) << c.name;
        EXPECT_EQ(unknown[0].name, c.name);
        EXPECT_EQ(unknown[0].nearest, c.nearest) << c.name;
    }
    EXPECT_EQ(
        unknownSettingLine({"GATEWAY_BROKER_PROT", "GATEWAY_BROKER_PORT"}),
        "警告：未知的设置 \"GATEWAY_BROKER_PROT\"（最接近的设置是 GATEWAY_BROKER_PORT），已忽略。");
}

TEST(SerialPathProblem, WhatTheStartUpWouldMeet) {
    // The process id keeps test processes that run at the same time out of each other's directory.
    const std::filesystem::path dir =
        std::filesystem::temp_directory_path() / ("serial-path-" + std::to_string(::getpid()));
    std::filesystem::create_directories(dir);
    const std::string regular = (dir / "file").string();
    // The unnamed stream is closed at the end of this statement, so the file is complete before it
    // is checked.
    std::ofstream(regular) << "x";
    // The device type is what counts: a regular file and a directory exist but are refused, each
    // with its own kind in the line. The missing path instead carries the system's text for a file
    // that is not there.
    const struct {
        std::string path;
        SerialPathProblem problem;
        std::optional<std::string> line;
    } cases[] = {
        // a character device anyone may open
        {"/dev/null", SerialPathProblem::none, std::nullopt},
        {(dir / "missing").string(), SerialPathProblem::missing,
         "Error: Failed to open serial port " + (dir / "missing").string() +
             " - No such file or directory"},
        {regular, SerialPathProblem::not_character_device,
         "错误：串口路径 \"" + regular + "\" 不是字符设备（是普通文件），请检查命令行参数。"},
        {dir.string(), SerialPathProblem::not_character_device,
         "错误：串口路径 \"" + dir.string() + "\" 不是字符设备（是目录），请检查命令行参数。"},
    };
    for (const auto& c : cases) {
        const SerialPathCheck check = checkSerialPath(c.path);
        EXPECT_EQ(check.problem, c.problem) << c.path;
        // describe() is called only when there is a problem; otherwise an empty optional is
        // compared with the nullopt of the table.
        EXPECT_EQ(check.problem == SerialPathProblem::none
                      ? std::optional<std::string>()
                      : std::optional<std::string>(describe(check)),
                  c.line)
            << c.path;
    }
    // Reached even after failed checks, as EXPECT does not leave the test.
    std::filesystem::remove_all(dir);
}

}  // namespace
