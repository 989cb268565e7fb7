/*
 * Checks the gateway's configuration and reports the result as lines and an exit status.
 * answerCheckOption recognises the option and gathers the serial path and environment names,
 * checkConfiguration turns them and the parsed settings into a CheckReport, and
 * printConfigurationCheck writes that out. Findings are either warnings, which leave the status
 * alone, or problems, which make it kExitConfigError. Problems are collected rather than stopping
 * at the first, so one run shows them together; the summary is built only when there are none.
 */
#include "settings_check.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <string_view>
#include <utility>

#include "command_line.h"
#include "console_line.h"
#include "device_id_file.h"
#include "file_operations.h"
#include "gateway_status.h"
#include "ha_discovery.h"
#include "health_report.h"
#include "serial_port.h"
#include "site_plan.h"

extern char** environ;

namespace {

// Edits (insert, delete, replace) from one name to the other.
std::size_t edit_distance(std::string_view a, std::string_view b) {
    // Keeps one row of the distance table instead of all of it. Before any character of a is used,
    // reaching the first j characters of b takes j insertions.
    std::vector<std::size_t> row(b.size() + 1);
    for (std::size_t j = 0; j <= b.size(); ++j) {
        row[j] = j;
    }
    for (std::size_t i = 1; i <= a.size(); ++i) {
        // Holds the previous row's value at j - 1, which the loop has already overwritten in row.
        // It must be saved before row[0] changes.
        std::size_t diagonal = row[0];
        row[0] = i;
        for (std::size_t j = 1; j <= b.size(); ++j) {
            const std::size_t above = row[j];
            // The three candidates are delete, insert, and replace, where the comparison adds 0
            // for equal characters and 1 otherwise. For "ab" against "b", the row goes from 0,1 to
            // 1,1 to 2,1, giving 1.
            row[j] = std::min({row[j] + 1, row[j - 1] + 1, diagonal + (a[i - 1] != b[j - 1])});
            diagonal = above;
        }
    }
    return row[b.size()];
}

bool is_setting(std::string_view name) {
    const auto& settings = gatewaySettings();
    return std::any_of(settings.begin(), settings.end(),
                       [&](const GatewaySetting& s) { return s.name == name; });
}

std::string serial_open_failure(const std::string& path, const char* why) {
    return "Error: Failed to open serial port " + path + " - " + why;
}

}  // namespace

std::vector<UnknownSetting> unknownSettings(const std::vector<std::string>& names) {
    std::vector<UnknownSetting> unknown;
    for (const std::string& name : names) {
        // rfind with position 0 can match only at the start, so this is a prefix test. Variables
        // of other programs are skipped without a warning.
        if (name.rfind("GATEWAY_", 0) != 0 || is_setting(name)) {
            continue;
        }
        std::string_view nearest;
        // npos is the largest size_t, so the first setting compared always replaces it. The strict
        // comparison below keeps the earlier setting on a tie.
        std::size_t best = std::string::npos;
        for (const GatewaySetting& setting : gatewaySettings()) {
            const std::size_t distance = edit_distance(name, setting.name);
            if (distance < best) {
                best = distance;
                nearest = setting.name;
            }
        }
        unknown.push_back({name, std::string(nearest)});
    }
    return unknown;
}

std::string unknownSettingLine(const UnknownSetting& unknown) {
    return "警告：未知的设置 " + quoted_for_log(unknown.name) + "（最接近的设置是 " +
           unknown.nearest + "），已忽略。";
}

std::vector<std::string> environmentNames() {
    std::vector<std::string> names;
    // environ may itself be null, for instance after clearenv, which gives an empty list.
    for (char** entry = environ; entry != nullptr && *entry != nullptr; ++entry) {
        const std::string_view text(*entry);
        // Only the name is kept, so "PATH=/bin" gives "PATH". An entry without '=' is kept whole,
        // because substr cuts npos to the length.
        names.emplace_back(text.substr(0, text.find('=')));
    }
    return names;
}

// Goes from existence to device type to permissions and stops at the first failure, so at most one
// problem is reported. error_number is set for missing and cannot_open, detail for
// not_character_device; describe relies on that pairing.
SerialPathCheck checkSerialPath(const std::string& path) {
    SerialPathCheck check;
    check.path = path;
    struct stat status {};
    if (::stat(path.c_str(), &status) != 0) {
        check.error_number = errno;
        // stat follows symbolic links, so a link whose target is gone also counts as missing.
        // Other failures, such as a directory that may not be searched, are cannot_open, which
        // waiting at start does not excuse.
        check.problem =
            errno == ENOENT ? SerialPathProblem::missing : SerialPathProblem::cannot_open;
        return check;
    }
    if (const SerialDeviceProblem problem = serialDeviceProblem(path);
        problem != SerialDeviceProblem::none) {
        check.problem = SerialPathProblem::not_character_device;
        check.detail = describe(problem, path);
        return check;
    }
    // Both reading and writing are required. access tests the real user ID, not the effective one.
    if (::access(path.c_str(), R_OK | W_OK) != 0) {
        check.error_number = errno;
        check.problem = SerialPathProblem::cannot_open;
    }
    return check;
}

std::string describe(const SerialPathCheck& check) {
    switch (check.problem) {
        case SerialPathProblem::none:
            return "";
        case SerialPathProblem::missing:
        case SerialPathProblem::cannot_open:
            return serial_open_failure(check.path, std::strerror(check.error_number));
        case SerialPathProblem::not_character_device:
            return check.detail;  // the start-up's own line
    }
    return "";
}

// The two conditions are independent, so both warnings can appear together. With discovery off,
// neither matters and the list is empty.
std::vector<std::string> haDiscoveryWarnings(const GatewaySettings& s) {
    std::vector<std::string> warnings;
    if (!s.ha_discovery) {
        return warnings;
    }
    if (!s.stream) {
        warnings.emplace_back(
            "警告：GATEWAY_HA_DISCOVERY 为 on 而 GATEWAY_STREAM 为 off：标签不会公布给 Home "
            "Assistant（标签的实体读取位置流）。");
    }
    if (s.health_interval.count() == 0) {
        warnings.emplace_back(
            "警告：GATEWAY_HA_DISCOVERY 为 on 而 GATEWAY_HEALTH_INTERVAL_S 为 "
            "0：网关的诊断传感器不会"
            "公布（它们读取健康消息）。");
    }
    return warnings;
}

std::string serialDeviceAwaitedLine(const std::string& path) {
    return "警告：串口设备 " + quoted_for_log(path) +
           " 尚不存在；启动时将等待它接入（GATEWAY_WAIT_AT_START=yes）。";
}

CheckReport checkConfiguration(const GatewaySettingsCheck& settings, const CheckInputs& inputs) {
    CheckReport report;
    for (const UnknownSetting& unknown : unknownSettings(inputs.environment_names)) {
        report.warnings.push_back(unknownSettingLine(unknown));
    }
    // Every bad setting, one line each.
    report.problems.insert(report.problems.end(), settings.errors.begin(), settings.errors.end());
    // Covers a failed check that gave only the single error text, so failed settings never pass
    // without a problem line.
    if (!settings.ok() && settings.errors.empty()) {
        report.problems.push_back(settings.error);
    }
    for (std::string& warning : haDiscoveryWarnings(settings.settings)) {
        report.warnings.push_back(std::move(warning));
    }
    // The device identifier file is where the start-up looks for it, whatever the settings.
    FileReader reader(device_id_file_path(settings.settings.device_id_dir.empty()
                                              ? environment_setting("GATEWAY_DEVICE_ID_DIR")
                                              : settings.settings.device_id_dir));
    const DeviceIdFile id_file = read_device_id_file(reader);
    report.warnings.insert(report.warnings.end(), id_file.warning_lines.begin(),
                           id_file.warning_lines.end());
    if (!id_file.device_id) {
        report.problems.push_back(id_file.error_line);
    }
    // A gateway that waits at start waits for an adapter not plugged in yet: no mistake then.
    const bool waits_for_device = settings.ok()
                                      ? settings.settings.wait_at_start
                                      : environment_setting("GATEWAY_WAIT_AT_START") == "yes";
    const SerialPathCheck serial = checkSerialPath(inputs.serial_path);
    // Only a missing path becomes a warning. A path of the wrong type or without permission stays
    // a problem even when the gateway waits.
    if (waits_for_device && serial.problem == SerialPathProblem::missing) {
        report.warnings.push_back(serialDeviceAwaitedLine(inputs.serial_path));
    } else if (serial.problem != SerialPathProblem::none) {
        report.problems.push_back(describe(serial));
    }
    // The site file: every problem of it, each on its line, or its zones and residuals.
    if (settings.ok() && !settings.settings.site_file.empty()) {
        SiteFileCheck site = readSiteFile(settings.settings.site_file);
        report.problems.insert(report.problems.end(), site.problems.begin(), site.problems.end());
        if (site.site) {
            report.site_lines = siteCheckLines(*site.site, settings.settings.site_file);
        }
    }
    // Everything after this return relies on it: the settings are ok and id_file.device_id has a
    // value, so it can be dereferenced.
    if (!report.problems.empty()) {
        report.status = kExitConfigError;
        return report;
    }
    const GatewaySettings& s = settings.settings;
    std::string servers;
    for (const BrokerAddress& server : s.servers) {
        servers += (servers.empty() ? "" : ", ") + server.uri();
    }
    // host_address is called only when no client identifier is set. An empty function would throw
    // if called, so it yields an empty string instead.
    const std::string client_id =
        !s.client_id.empty() ? s.client_id : (inputs.host_address ? inputs.host_address() : "");
    const std::string& id = *id_file.device_id;
    // Lists only the topics these settings lead to. With identifier gw1, a zero health interval,
    // no status topic and discovery off, it stays "ser2dev/gw1、positioning/gw1".
    std::string topics = "ser2dev/" + id + "、positioning/" + id;
    if (s.health_interval.count() > 0) {
        topics += "、" + healthTopic(id);
    }
    if (!s.status_topic.empty()) {
        topics += "、" + statusTopicFor(s.status_topic, id);
    }
    if (s.ha_discovery) {
        topics +=
            "、" + s.ha_prefix + "/…/" + haNodeId(id) + "/…/config、" + haBirthTopic(s.ha_prefix);
    }
    report.summary = "配置检查通过：MQTT 代理 " + servers +
                     "（客户端标识: " + quoted_for_log(client_id) + "），设备标识 " +
                     quoted_for_log(id) + "，主题 " + topics + "，串口 " + inputs.serial_path +
                     "。";
    return report;
}

int printConfigurationCheck(const GatewaySettingsCheck& settings, const CheckInputs& inputs,
                            std::ostream& out, std::ostream& err) {
    const CheckReport report = checkConfiguration(settings, inputs);
    // Warnings and problems go to err and the summary to out, so a passing check can still write
    // to both.
    for (const std::string& warning : report.warnings) {
        print_line_as(err, LinePriority::warning, warning);
    }
    for (const std::string& problem : report.problems) {
        print_line_as(err, LinePriority::error, problem);
    }
    // Site lines may be filled although another check failed; they are printed only on success.
    if (report.status == 0) {
        print_line_as(out, LinePriority::info, report.summary);
        for (const std::string& line : report.site_lines) {
            print_line_as(out, LinePriority::info, line);
        }
    }
    return report.status;
}

std::optional<int> answerCheckOption(int argc, const char* const argv[],
                                     const GatewaySettingsCheck& settings,
                                     std::function<std::string()> host_address, std::ostream& out,
                                     std::ostream& err) {
    return answerCheckOption("--check", argc, argv, settings, std::move(host_address), out, err);
}

std::optional<int> answerCheckOption(std::string_view option, int argc, const char* const argv[],
                                     const GatewaySettingsCheck& settings,
                                     std::function<std::string()> host_address, std::ostream& out,
                                     std::ostream& err) {
    // The option counts only as the first argument. An empty result tells the caller it was not
    // given, as opposed to an exit status; argc is tested first so that argv[1] exists.
    if (argc < 2 || std::string_view(argv[1]) != option) {
        return std::nullopt;
    }
    // One argument may follow the option, the serial path. With argc 4 or more, argv[3] is the
    // first surplus one and is named in the error.
    if (argc > 3) {
        err << "错误：多余的参数 " << quoted_for_log(argv[3]) << "。\n"
            << gatewayUsage() << std::flush;
        return kExitConfigError;
    }
    CheckInputs inputs;
    inputs.serial_path = argc == 3 ? argv[2] : kDefaultSerialDevice;
    inputs.environment_names = environmentNames();
    inputs.host_address = std::move(host_address);
    return printConfigurationCheck(settings, inputs, out, err);
}
