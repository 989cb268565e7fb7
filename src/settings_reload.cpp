#include "settings_reload.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <sstream>
#include <string_view>

#include "command_line.h"
#include "console_line.h"
#include "settings_check.h"

namespace {

enum class Takes { in_place, reconnect, restart };

struct Difference {
    const char* name;
    Takes takes;
    bool changed;
};

std::string joined(const std::vector<std::string>& names) {
    std::string text;
    for (const std::string& name : names) {
        text += (text.empty() ? "" : "、") + name;
    }
    return text;
}

}  // namespace

ReloadDecision decideReload(const GatewaySettings& running, const GatewaySettings& wanted,
                            bool device_id_changed, bool site_changed) {
    const GatewaySettings& a = running;
    const GatewaySettings& b = wanted;
    // The health message and the stream are set up at the start or not at all: switching one
    // on or off takes a new process; another pace does not.
    const bool health_switched = (a.health_interval.count() > 0) != (b.health_interval.count() > 0);
    // The status topic is the connection's will: another one takes a new connection. Switched
    // on or off, or named in Home Assistant's configs, it takes a new process.
    const bool status_restarts =
        a.status_topic.empty() != b.status_topic.empty() || a.ha_discovery || b.ha_discovery;
    // Another site plan is swapped in by the zones' publisher; a site switched on or off
    // changes what the reports go through, set up at the start.
    // The filter works in the frame it was set up with: with it on, another plan (whose frame may
    // differ) takes a new process too.
    const bool site_switched = a.site_file.empty() != b.site_file.empty() || (a.filter && b.filter);
    const Difference differences[] = {
        // Read only at the start: the next start takes them, nothing to do now.
        {"GATEWAY_STARTUP_DELAY_S", Takes::in_place, a.startup_delay != b.startup_delay},
        {"GATEWAY_BROKER_HOST", Takes::reconnect, a.servers != b.servers || a.tls != b.tls},
        {"GATEWAY_BROKER_ORDER", Takes::reconnect, a.shuffle_brokers != b.shuffle_brokers},
        {"GATEWAY_BROKER_CONNECT_TIMEOUT_S", Takes::restart,
         a.connect_timeout != b.connect_timeout},
        {"GATEWAY_MQTT_USERNAME", Takes::reconnect, a.username != b.username},
        {"GATEWAY_MQTT_PASSWORD", Takes::reconnect, a.password != b.password},
        // The library's client is made for its identifier and version.
        {"GATEWAY_MQTT_CLIENT_ID", Takes::restart, a.client_id != b.client_id},
        {"GATEWAY_DEVICE_ID_DIR", Takes::restart,
         a.device_id_dir != b.device_id_dir || device_id_changed},
        {"GATEWAY_SERIAL_SILENCE_S", Takes::in_place, a.serial_silence != b.serial_silence},
        {"GATEWAY_STATUS_TOPIC", status_restarts ? Takes::restart : Takes::reconnect,
         a.status_topic != b.status_topic},
        {"GATEWAY_MAX_MESSAGE_BYTES", Takes::restart, a.max_message_bytes != b.max_message_bytes},
        {"GATEWAY_BINDINGS_FILE", Takes::restart, a.bindings_file != b.bindings_file},
        {"GATEWAY_REBOOT_REQUEST_FILE", Takes::restart,
         a.reboot_request_file != b.reboot_request_file},
        {"GATEWAY_HEALTH_INTERVAL_S", health_switched ? Takes::restart : Takes::in_place,
         a.health_interval != b.health_interval},
        {"GATEWAY_WAIT_AT_START", Takes::in_place, a.wait_at_start != b.wait_at_start},
        {"GATEWAY_STREAM", Takes::restart, a.stream != b.stream},
        {"GATEWAY_STREAM_INTERVAL_MS", Takes::in_place, a.stream_interval != b.stream_interval},
        {"GATEWAY_TAG_ABSENT_S", Takes::in_place, a.tag_absent_after != b.tag_absent_after},
        {"GATEWAY_MQTT_VERSION", Takes::restart, a.mqtt_version != b.mqtt_version},
        // Set up with the connection and its subscriptions, the stream, the zones and the
        // reboot command at the start: a new process takes them, never a silent no.
        {"GATEWAY_HA_DISCOVERY", Takes::restart, a.ha_discovery != b.ha_discovery},
        {"GATEWAY_HA_PREFIX", Takes::restart, a.ha_prefix != b.ha_prefix},
        {"GATEWAY_HA_STATE_FILE", Takes::restart, a.ha_state_file != b.ha_state_file},
        {"GATEWAY_METRICS_FILE", Takes::restart, a.metrics_file != b.metrics_file},
        // Read by the command handlers at each answer.
        {"GATEWAY_RESPONSE_TOPIC_PREFIXES", Takes::in_place,
         a.response_topic_prefixes != b.response_topic_prefixes},
        {"GATEWAY_REBOOT_COMMAND", Takes::restart, a.reboot_command != b.reboot_command},
        {"GATEWAY_REBOOT_MIN_INTERVAL_S", Takes::restart,
         a.reboot_min_interval != b.reboot_min_interval},
        {"GATEWAY_REBOOT_STAMP_FILE", Takes::restart, a.reboot_stamp_file != b.reboot_stamp_file},
        // Another file, or the same file with other contents.
        {"GATEWAY_SITE_FILE", site_switched ? Takes::restart : Takes::in_place,
         a.site_file != b.site_file || site_changed},
        {"GATEWAY_CLOCK_CHECK", Takes::restart, a.clock_check != b.clock_check},
        {"GATEWAY_LINK_INTERVAL_S", Takes::restart, a.link_interval != b.link_interval},
        {"GATEWAY_FILTER", Takes::restart, a.filter != b.filter},
        {"GATEWAY_FILTER_MAX_SPEED", Takes::restart, a.filter_max_speed != b.filter_max_speed},
        // The delivery probe subscribes its topic once, for the life of the broker client.
        {"GATEWAY_PROBE", Takes::restart, a.probe != b.probe},
        {"GATEWAY_PROBE_TOPIC", Takes::restart, a.probe_topic != b.probe_topic},
    };
    ReloadDecision decision;
    for (const Difference& d : differences) {
        if (!d.changed) {
            continue;
        }
        switch (d.takes) {
            case Takes::in_place:
                decision.in_place.emplace_back(d.name);
                break;
            case Takes::reconnect:
                decision.reconnect.emplace_back(d.name);
                break;
            case Takes::restart:
                decision.restart.emplace_back(d.name);
                break;
        }
    }
    return decision;
}

std::string reloadLine(const ReloadDecision& decision) {
    if (decision.unchanged()) {
        return "重新加载设置：没有改变的设置，网关照常运行。";
    }
    if (!decision.restart.empty()) {
        return "重新加载设置：" + joined(decision.restart) +
               " 的改变需要重新启动进程，网关将有序停止，由 systemd 重新启动（退出状态 129）。";
    }
    std::string line = "重新加载设置：";
    if (!decision.in_place.empty()) {
        line += joined(decision.in_place) + " 已在运行中生效";
    }
    if (!decision.reconnect.empty()) {
        line += (decision.in_place.empty() ? "" : "；") + joined(decision.reconnect) +
                " 已改变，以新的设置重新连接 MQTT 代理，进程、绑定和计数保持不变。";
    } else {
        line += "，连接和计数保持不变。";
    }
    return line;
}

std::string handoverPath() {
    const char* dir = std::getenv("RUNTIME_DIRECTORY");
    if (dir == nullptr || *dir == '\0') {
        return "";
    }
    // systemd gives one directory per RuntimeDirectory= entry, separated by colons.
    std::string first(dir);
    first = first.substr(0, first.find(':'));
    return first + "/settings-handover";
}

bool writeHandover(const std::string& path, const std::vector<std::string>& environment) {
    // NUL-separated NAME=value entries: a value may hold any byte but NUL, as in the
    // environment itself.
    std::string text;
    for (const std::string& entry : environment) {
        if (entry.rfind("GATEWAY_", 0) == 0) {
            text += entry;
            text += '\0';
        }
    }
    const std::string partial = path + ".partial";
    const int fd = ::open(partial.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    if (fd < 0) {
        return false;
    }
    std::size_t written = 0;
    while (written < text.size()) {
        const ssize_t n = ::write(fd, text.data() + written, text.size() - written);
        if (n <= 0) {
            break;
        }
        written += static_cast<std::size_t>(n);
    }
    const bool whole = written == text.size() && ::fsync(fd) == 0;
    ::close(fd);
    if (!whole || std::rename(partial.c_str(), path.c_str()) != 0) {
        std::remove(partial.c_str());
        return false;
    }
    return true;
}

std::optional<std::map<std::string, std::string>> takeHandover(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    if (!in) {
        return std::nullopt;
    }
    const std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    in.close();
    std::remove(path.c_str());
    std::map<std::string, std::string> settings;
    std::size_t start = 0;
    while (start < text.size()) {
        std::size_t end = text.find('\0', start);
        if (end == std::string::npos) {
            end = text.size();
        }
        const std::string_view entry(text.data() + start, end - start);
        const std::size_t equals = entry.find('=');
        if (equals != std::string_view::npos) {
            settings.emplace(std::string(entry.substr(0, equals)),
                             std::string(entry.substr(equals + 1)));
        }
        start = end + 1;
    }
    return settings;
}

extern char** environ;

std::optional<int> answerReloadCheckOption(int argc, const char* const argv[],
                                           const GatewaySettingsCheck& settings,
                                           std::function<std::string()> host_address,
                                           std::ostream& out, std::ostream& err) {
    const std::optional<int> status = answerCheckOption("--reload-check", argc, argv, settings,
                                                        std::move(host_address), out, err);
    if (!status || *status != 0) {
        return status;
    }
    // Without a runtime directory (not under systemd) the SIGHUP that follows restarts the
    // gateway, as it always did.
    const std::string path = handoverPath();
    if (path.empty()) {
        return 0;
    }
    std::vector<std::string> environment;
    for (char** entry = environ; entry != nullptr && *entry != nullptr; ++entry) {
        environment.emplace_back(*entry);
    }
    if (!writeHandover(path, environment)) {
        print_line_as(err, LinePriority::error, "错误：无法写入 ", quoted_for_log(path),
                      "，重新加载中止。");
        return 1;
    }
    return 0;
}
