// positioning_gateway: switches the positioning master on the serial line into continuous
// output, keeps the latest X/Y of tags 1 to 20, and answers position requests over MQTT.
//
// Usage: positioning_gateway [serial device path]   (default /dev/ttyUSB0), or --help, --version
// Deployment values come from the environment; see README.md.

#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <iostream>
#include <map>
#include <memory>
#include <new>
#include <optional>
#include <string>
#include <system_error>
#include <thread>
#include <variant>
#include <vector>

#include "command_line.h"
#include "console_line.h"
#include "gateway_counters.h"
#include "gateway_runtime.h"
#include "gateway_settings.h"
#include "memory_release.h"
#include "networkInfo.h"
#include "settings_check.h"
#include "settings_reload.h"
#include "stop_request.h"
#include "tag_position_store.h"

namespace {

// The main loop's wait between two supervision steps of the serial line; a stop signal ends it
// at once.
constexpr std::chrono::milliseconds kIdleStep{300};
// After a burst, the memory it freed goes back to the system within a few seconds.
constexpr unsigned kStepsBetweenMemoryReleases = 10;
constexpr std::size_t kFreeMemoryKept = 1 << 20;

// Destroyed last: the lines still queued for the output (the stop sequence's, the destructors')
// get a short while to go out, and none at all when the output does not move.
struct OutputDrainAtExit {
    OutputDrainAtExit() = default;
    OutputDrainAtExit(const OutputDrainAtExit&) = delete;
    OutputDrainAtExit& operator=(const OutputDrainAtExit&) = delete;
    ~OutputDrainAtExit() { drain_output_lines(); }
};
const OutputDrainAtExit g_output_drain;

// Set by the thread that takes the stop signals; the main loop then runs the stop sequence. It
// is never destroyed: that thread may still take a signal while the process exits.
StopRequest& g_stop_request = *new StopRequest;

// The settings a SIGHUP found handed over by the reload's check, each problem in its line;
// none when there are none (taken by an earlier SIGHUP) or they are not good.
std::optional<GatewaySettings> handed_settings() {
    const std::optional<std::map<std::string, std::string>> handed = takeHandover(handoverPath());
    if (!handed) {
        return std::nullopt;
    }
    std::vector<std::string> names;
    for (const auto& [name, value] : *handed) {
        names.push_back(name);
    }
    for (const UnknownSetting& unknown : unknownSettings(names)) {
        print_warning(unknownSettingLine(unknown));
    }
    GatewaySettingsCheck wanted = read_gateway_settings([&](const char* name) {
        const auto found = handed->find(name);
        return found != handed->end() ? found->second : std::string();
    });
    if (!wanted.ok()) {
        for (const std::string& error : wanted.errors) {
            print_error(error);
        }
        print_error("错误：重新加载的设置有误，网关继续以原有设置运行。");
        return std::nullopt;
    }
    return std::move(wanted.settings);
}

int run_gateway(int argc, char* argv[]) {
    const std::chrono::steady_clock::time_point started = std::chrono::steady_clock::now();
    ignoreUnusedSignals();
    // Every line flushes itself; tied to the standard output, an error line would first wait for
    // it, and a standard output nobody reads would hold the error lines back too.
    std::cerr.tie(nullptr);
    // Every setting, read once.
    const GatewaySettingsCheck settings_check = read_gateway_settings();
    if (const std::optional<int> status = answerCheckOption(
            argc, argv, settings_check, NetworkInfo::getip, std::cout, std::cerr)) {
        return *status;
    }
    if (const std::optional<int> status = answerReloadCheckOption(
            argc, argv, settings_check, NetworkInfo::getip, std::cout, std::cerr)) {
        return *status;
    }
    if (const std::optional<int> status = answerInfoOption(argc, argv, std::cout, std::cerr)) {
        return *status;
    }
    // No thread waits for a line from here on: a standard output that does not move holds up
    // neither the device nor the broker, nor the stop.
    start_output_writer();
    // Every mistake no restart mends is found before the wait, each in one line: the settings,
    // the device identifier file, the site file, the serial device. A misspelt setting is
    // named, not refused: a downgrade may leave a newer one behind.
    for (const UnknownSetting& unknown : unknownSettings(environmentNames())) {
        print_warning(unknownSettingLine(unknown));
    }
    if (!settings_check.ok()) {
        for (const std::string& error : settings_check.errors) {
            print_error(error);
        }
        return kExitConfigError;
    }
    const GatewaySettings& settings = settings_check.settings;
    for (const std::string& warning : haDiscoveryWarnings(settings)) {
        print_warning(warning);
    }
    std::variant<GatewayStart, int> start =
        readGatewayStart(settings, argc > 1 ? argv[1] : kDefaultSerialDevice, started);
    if (const int* status = std::get_if<int>(&start)) {
        return *status;
    }

    const std::chrono::milliseconds delay = settings.startup_delay;
    print_info(startupWaitLine(delay));
    std::this_thread::sleep_for(delay);

    // A hand-over left by an earlier run is no reload of this one.
    const std::string handover = handoverPath();
    if (!handover.empty()) {
        std::remove(handover.c_str());
    }
    takeStopSignals(g_stop_request, [handover] {
        return !handover.empty() && ::access(handover.c_str(), F_OK) == 0;
    });

    fillTagNumberTable();

    // On the heap: a large object whose members the gateway's threads reach for as long as it
    // lives.
    const std::unique_ptr<GatewayRuntime> runtime = std::make_unique<GatewayRuntime>(
        settings, std::move(std::get<GatewayStart>(start)), g_stop_request);
    GatewayRuntime& gateway = *runtime;
    if (const std::optional<int> status = gateway.start()) {
        return *status;
    }
    uint64_t oversized_seen = gatewayCounters().oversized.load(std::memory_order_relaxed);
    for (unsigned step = 0;; ++step) {
        gateway.supervise(std::chrono::steady_clock::now());
        if (const std::optional<int> signum = g_stop_request.wait_for_stop_or_reload(kIdleStep)) {
            return gateway.stop(*signum);
        }
        if (g_stop_request.takeReload()) {
            if (const std::optional<GatewaySettings> wanted = handed_settings()) {
                if (const std::optional<int> status = gateway.reload(*wanted)) {
                    return *status;
                }
            }
        }
        gateway.tickSerial();
        // A message dropped for its size was read whole first: its memory goes back on the
        // next step, not a few seconds later.
        const uint64_t oversized = gatewayCounters().oversized.load(std::memory_order_relaxed);
        if (step % kStepsBetweenMemoryReleases == 0 || oversized != oversized_seen) {
            oversized_seen = oversized;
            release_free_memory(kFreeMemoryKept);
        }
    }
}

}  // namespace

int main(int argc, char* argv[]) {
    try {
        return run_gateway(argc, argv);
    } catch (const std::system_error& e) {
        // A thread that cannot be started (too many, no memory for its stack): a resource the
        // next start may have.
        print_error("错误：资源不足，无法继续（", e.what(), "），退出。");
    } catch (const std::bad_alloc& e) {
        print_error("错误：内存不足，无法继续（", e.what(), "），退出。");
    }
    return 1;
}
