#pragma once

// The serving gateway in one object: every unit of the project's own that runs while the
// gateway serves is a member, built by run_gateway once the settings, the device identifier and
// the site have been read, and destroyed when it returns. The first design's names stay as they
// were (g_mqtt_handler, g_serial_port, g_device_id, g_file_read, g_device_tag_t,
// g_positioning_data_t, final_publish_topic, g_client_id, BROKER_ADDRESS, file_open_read,
// mqtt_init_and_connect, signalHandler); they are members and member functions now.

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "binding_store.h"
#include "clock_trust.h"
#include "device_tag_bind.h"
#include "file_operations.h"
#include "gateway_settings.h"
#include "gateway_status.h"
#include "ha_announcer.h"
#include "health_report.h"
#include "mqtt_used.h"
#include "positioning_data.h"
#include "reboot_command.h"
#include "reboot_gate.h"
#include "response_topic_rule.h"
#include "serial_link.h"
#include "serial_port.h"
#include "service_notify.h"
#include "site_plan.h"
#include "start_wait.h"
#include "steady_mark.h"
#include "stop_request.h"
#include "tag_position_store.h"
#include "tag_stream_publisher.h"
#include "zone_publisher.h"

// What the start reads before the gateway is built.
struct GatewayStart {
    std::chrono::steady_clock::time_point process_started;  // the health message's uptime
    std::shared_ptr<FileReader> g_file_read;  // holds the device identifier file until the exit
    std::string g_device_id;
    std::optional<SitePlan> site;  // GATEWAY_SITE_FILE
    std::string site_text;         // the site file as read: a reload compares it
    std::string port;              // the serial device
};

// Reads the device identifier file and the site file and checks the serial device, each
// mistake in its own line: what the gateway is built from, or the exit status.
std::variant<GatewayStart, int> readGatewayStart(const GatewaySettings& settings, std::string port,
                                                 std::chrono::steady_clock::time_point started);

// The path of a stored report beyond the position store, on the serial listener's thread: the
// zones first (the stream message then carries them), then the position stream.
class StoredReportPath final : public StoredReportSink {
  public:
    StoredReportPath(ZonePublisher* zones, TagStreamPublisher* stream)
        : zones_(zones), stream_(stream) {}

    // Whether any unit takes the reports: without one the listener runs the store's plain
    // frame handler.
    bool taken() const { return zones_ != nullptr || stream_ != nullptr; }

    void stored(unsigned tag, uint16_t x, uint16_t y) override;

  private:
    ZonePublisher* zones_;
    TagStreamPublisher* stream_;
};

class GatewayRuntime {
  public:
    using Clock = std::chrono::steady_clock;

    // Builds every unit; connects nothing and opens nothing yet. `stop_request` outlives it.
    GatewayRuntime(const GatewaySettings& settings, GatewayStart start, StopRequest& stop_request);

    GatewayRuntime(const GatewayRuntime&) = delete;
    GatewayRuntime& operator=(const GatewayRuntime&) = delete;

    // The broker connection, then the serial line and its listener: empty once the gateway
    // serves, the exit status when the start ends instead.
    std::optional<int> start();

    // One supervision step of the main loop: systemd, the clock, the health message, discovery.
    void supervise(Clock::time_point now);
    // One step of the serial line's supervision.
    void tickSerial();

    // The settings a reload handed over (checked already): what can change in place does, a
    // new broker connection is made where the connection's settings changed, and only what the
    // process cannot change while it runs ends it. The exit status when the gateway is to end.
    std::optional<int> reload(const GatewaySettings& wanted);

    // The stop sequence for `signum`; the exit status.
    int stop(int signum);

  private:
    std::shared_ptr<MqttTopicsHandler> make_client();
    std::unique_ptr<ZonePublisher> make_zone_publisher();
    std::unique_ptr<TagStreamPublisher> make_tag_stream();
    std::unique_ptr<HaAnnouncer> make_ha_announcer();
    deviceTable restore_bindings();
    HealthFacts health_facts(Clock::time_point now);
    void write_metrics_file(const HealthFacts& facts);
    void set_client_callbacks();
    void connected_again();
    bool mqtt_init_and_connect();
    std::optional<int> start_serial();
    void look_at_clock();
    StartWaitResult wait_at_start_for(const std::string& what, std::function<bool()> attempt);
    ServiceSupervisor make_supervisor(const std::string& command_topic);
    void signalHandler(int signum);
    response_topic_rule::Rule response_rule_for(const GatewaySettings& settings) const;
    void print_site_line(const SitePlan& site) const;

    // Built in this order, destroyed in the reverse: each unit after every unit it calls, so
    // that no thread or callback meets another unit gone. At the end the serial line goes
    // first (its listener feeds the zones and the stream), then the broker client (its
    // callbacks reach the status, the health message, the stream, the zones, discovery and the
    // binding table), then the publishers, and last what all of them read.
    GatewaySettings settings_;  // replaced by a reload, on the main thread only
    // What the health message reads on other threads too; only a new process changes them.
    const bool filter_;
    const std::string metrics_file_;
    StopRequest& stop_request_;
    const std::string BROKER_ADDRESS;  // the first of the servers, which are tried in order
    const std::string USERNAME;
    const std::string PASSWORD;  // never printed
    const std::chrono::steady_clock::time_point process_started_;
    std::shared_ptr<FileReader> g_file_read;
    std::string g_device_id;
    std::string g_client_id;
    std::string final_publish_topic;
    std::optional<SitePlan> site_;
    std::string site_text_;
    // GATEWAY_TAG_ABSENT_S for the health message, which is also made on the reconnection's
    // thread.
    std::atomic<std::chrono::milliseconds::rep> tag_absent_ms_;
    ClockTrust clock_trust_;
    std::atomic<bool> serial_stopped_{false};  // set by the stop sequence once the port closed
    SteadyMark connected_since_;               // when the connection of the moment was made
    StatusPublisher status_;
    positioningMapData g_positioning_data_t{0, 0, 0, 0, 0, 0};
    deviceTable g_device_tag_t;
    // Which Response Topics an answer may take; read on the library's thread, replaced by a
    // reload.
    mutable std::mutex response_rule_mutex_;
    response_topic_rule::Rule response_rule_;
    std::unique_ptr<BindingsWriter> bindings_writer_;
    RebootRunner reboot_runner_;
    RebootGate reboot_gate_;
    HealthReporter health_;
    bool metrics_failing_ = false;
    std::unique_ptr<HaAnnouncer> ha_announcer_;
    // The client as made, for the zones and the stream to publish through; held from here on
    // by g_mqtt_handler, which is destroyed before them.
    std::shared_ptr<MqttTopicsHandler> made_client_;
    std::unique_ptr<ZonePublisher> zones_;
    std::unique_ptr<TagStreamPublisher> tag_stream_;
    std::shared_ptr<MqttTopicsHandler> g_mqtt_handler;
    StoredReportPath report_path_;
    std::unique_ptr<SerialPort> g_serial_port;
    std::unique_ptr<SerialLink> g_serial_link;  // made once the port is open
    std::optional<ServiceSupervisor> supervisor_;
};
