// positioning_gateway: switches the positioning master on the serial line into continuous
// output, keeps the latest X/Y of tags 1 to 20, and answers position requests over MQTT.
//
// Usage: positioning_gateway [serial device path]   (default /dev/ttyUSB0), or --help, --version
// Deployment values come from the environment; see README.md.

#include <unistd.h>

#include <csignal>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iostream>
#include <iterator>
#include <map>
#include <memory>
#include <new>
#include <optional>
#include <random>
#include <sstream>
#include <string>
#include <system_error>
#include <thread>
#include <vector>

#include "binding_store.h"
#include "clock_trust.h"
#include "command_channel.h"
#include "command_line.h"
#include "command_rules.h"
#include "console_line.h"
#include "device_id_file.h"
#include "device_protocol.h"
#include "device_tag_bind.h"
#include "file_operations.h"
#include "gateway_counters.h"
#include "gateway_settings.h"
#include "gateway_status.h"
#include "ha_announcer.h"
#include "health_report.h"
#include "memory_release.h"
#include "metrics_file.h"
#include "mqtt_used.h"
#include "networkInfo.h"
#include "positioning_data.h"
#include "protocol_version.h"
#include "reboot_command.h"
#include "reboot_gate.h"
#include "reconnect_loop.h"
#include "serial_link.h"
#include "serial_port.h"
#include "service_notify.h"
#include "settings_check.h"
#include "settings_reload.h"
#include "site_plan.h"
#include "start_wait.h"
#include "stop_request.h"
#include "tag_position_store.h"
#include "tag_stream_publisher.h"
#include "zone_publisher.h"

// ---- Globals, in the order in which they are built (and destroyed in reverse at exit) ----

// Destroyed last: the lines still queued for the output (the stop sequence's, the destructors')
// get a short while to go out, and none at all when the output does not move.
struct OutputDrainAtExit {
    OutputDrainAtExit() = default;
    OutputDrainAtExit(const OutputDrainAtExit&) = delete;
    OutputDrainAtExit& operator=(const OutputDrainAtExit&) = delete;
    ~OutputDrainAtExit() { drain_output_lines(); }
};
const OutputDrainAtExit g_output_drain;

// Every setting, read once; checked first thing in main: a bad value stops the start-up with its
// line.
// line. A reload in the process replaces what can change while it runs (main thread only).
GatewaySettingsCheck g_settings_check = read_gateway_settings();
const GatewaySettings& g_settings = g_settings_check.settings;
// GATEWAY_TAG_ABSENT_S for the health message, which is also made on the reconnection's thread.
std::atomic<std::chrono::milliseconds::rep> g_tag_absent_ms{g_settings.tag_absent_after.count()};
// The first of the servers, which are tried in order.
const std::string BROKER_ADDRESS = g_settings_check.ok() ? g_settings.servers.front().uri() : "";
const std::string USERNAME = g_settings.username;
const std::string PASSWORD = g_settings.password;  // never printed

std::string g_client_id;
const std::string g_base_topic_prefix = "ser2dev/";
const std::string publish_topic_prefix = "positioning/";
std::string final_publish_topic;
std::string g_device_id;

positioningMapData g_positioning_data_t{0, 0, 0, 0, 0, 0};

// The site (GATEWAY_SITE_FILE), read at start-up; its zones publish through their own thread,
// made with the broker client and destroyed after the position stream, whose messages it adds
// metres and zones to.
std::optional<SitePlan> g_site;
std::string g_site_text;  // the site file as read at the start

// A whole file's text; empty when it cannot be read.
std::string file_text(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}
std::unique_ptr<ZonePublisher> g_zones;

void add_zone_replay(HealthFacts& facts) {
    if (g_zones) {
        const ZonePublisher::ReplayHeld replay = g_zones->replayHeld();
        facts.zone_replay = HealthFacts::ZoneReplay{replay.held, replay.dropped};
    }
}
// Whether the system clock is synchronised (GATEWAY_CLOCK_CHECK) and how often it stepped;
// looked at by the main loop, read by the stream and the health message.
ClockTrust g_clock_trust(parseClockCheck(g_settings.clock_check).value_or(ClockCheck::kernel));

// The gateway's health on GATEWAY_STATUS_TOPIC (off when empty). Made before the broker client
// and destroyed after it, so that the client's callbacks never meet it gone.
StatusPublisher g_status(g_settings.status_topic, {});

// Set by the stop sequence once the port is closed.
std::atomic<bool> g_serial_stopped{false};

// When the current broker connection was made; none while there is none.
SteadyMark g_connected_since;

// The health message with the counters, every GATEWAY_HEALTH_INTERVAL_S and at each connection.
// Made before the broker client and destroyed after it, like the status.
// The position stream, defined below; the health message sums its link figures.
extern std::unique_ptr<TagStreamPublisher> g_tag_stream;
const std::chrono::steady_clock::time_point g_process_started = std::chrono::steady_clock::now();
HealthReporter g_health(g_settings.health_interval, [](HealthReporter::Clock::time_point now) {
    HealthFacts facts;
    facts.version = std::string(runningVersion());
    facts.wall_ms = std::chrono::duration_cast<std::chrono::milliseconds>(
                        std::chrono::system_clock::now().time_since_epoch())
                        .count();
    facts.uptime = std::chrono::duration_cast<std::chrono::milliseconds>(now - g_process_started);
    if (const auto since = g_connected_since.get()) {
        facts.connected_for = std::chrono::duration_cast<std::chrono::milliseconds>(now - *since);
    }
    facts.serial = g_serial_stopped ? SerialStatus::stopped : g_status.serial();
    if (const auto last = last_report_stored()) {
        facts.last_report_age = std::chrono::duration_cast<std::chrono::milliseconds>(now - *last);
    }
    facts.tags_seen = tags_seen();
    // Present as the position stream says it: reported within GATEWAY_TAG_ABSENT_S.
    facts.tags_present = tags_present(
        now, std::chrono::milliseconds(g_tag_absent_ms.load(std::memory_order_relaxed)));
    facts.rss_kb = residentKilobytes();
    facts.counts = gatewayCounters().snapshot();
    add_zone_replay(facts);
    facts.clock =
        HealthClock{g_clock_trust.synchronised(), g_clock_trust.source(), g_clock_trust.steps()};
    if (g_tag_stream) {
        facts.links = g_tag_stream->linkFigures(now);
        if (g_settings.filter) {
            facts.filter_rejected = g_tag_stream->filterRejected();
        }
    }
    return facts;
});

// Saves the binding table on every change (GATEWAY_BINDINGS_FILE); made before the broker
// client and destroyed after it, so that the handlers never meet it gone.
std::unique_ptr<BindingsWriter> g_bindings_writer;

// The reboot command's own thread: sudo reboot, or the request file the service manager
// watches (GATEWAY_REBOOT_REQUEST_FILE).
RebootRunner g_reboot_runner(g_settings.reboot_request_file.empty()
                                 ? sudo_reboot()
                                 : reboot_request_file(g_settings.reboot_request_file));

// Whether a reboot command may reboot the board now: GATEWAY_REBOOT_COMMAND, at most one reboot
// every GATEWAY_REBOOT_MIN_INTERVAL_S, kept across boots in GATEWAY_REBOOT_STAMP_FILE.
RebootGate g_reboot_gate({g_settings.reboot_command, g_settings.reboot_min_interval},
                         g_settings.reboot_stamp_file);

// The position stream (GATEWAY_STREAM): made before the serial port and destroyed after it, so
// that the listener never meets it gone; publishes through the client it was made with.
std::unique_ptr<TagStreamPublisher> g_tag_stream;

// Home Assistant's discovery (GATEWAY_HA_DISCOVERY): made before the broker client and
// destroyed after it, so that the connection's callbacks never meet it gone.
std::unique_ptr<HaAnnouncer> g_ha_announcer;

std::unique_ptr<SerialPort> g_serial_port;
std::shared_ptr<MqttTopicsHandler> g_mqtt_handler;
std::shared_ptr<FileReader> g_file_read;

deviceTable g_device_tag_t;

// The tag position store (x_local, y_local, tag_id) lives in tag_position_store.cpp.

const std::vector<uint8_t> cmd_continuous = device_protocol::kStartCommand;
const std::vector<uint8_t> cmd_stop_modbus = device_protocol::kStopCommand;

// Keeps the line streaming (reopen after a loss, start command again after a silence); made
// after the port has been opened, driven by the idle main loop.
std::unique_ptr<SerialLink> g_serial_link;

// Set by the thread that takes the stop signals; the main loop then runs the stop sequence. It
// is never destroyed: that thread may still take a signal while the process exits.
StopRequest& g_stop_request = *new StopRequest;

// ---- Broker start-up and device identity ----

namespace {

// The status goes out through the client being connected; its last will says the gateway is
// gone should the connection end without an orderly stop.
void attach_status_client(const std::shared_ptr<MqttTopicsHandler>& handler) {
    if (!g_status.enabled()) {
        return;
    }
    handler->setLastWill(g_status.topic(), kOfflineStatusPayload);
    std::weak_ptr<MqttTopicsHandler> weak_handler = handler;
    g_status.setPublish([weak_handler](const std::string& topic, const std::string& payload) {
        if (auto shared_handler = weak_handler.lock()) {
            shared_handler->publish(topic, payload, 1, true);
        }
    });
}

// Each tag's position as it moves, retained, on positioning/<id>/tags/<tag>. While the client is
// disconnected the messages are dropped: the reconnection publishes every tag's state again.
std::unique_ptr<TagStreamPublisher> make_tag_stream(
    const std::weak_ptr<MqttTopicsHandler>& client) {
    TagStreamTiming timing{g_settings.stream_interval, g_settings.tag_absent_after};
    timing.present_expiry = presentExpiry(timing);
    auto stream = std::make_unique<TagStreamPublisher>(
        publish_topic_prefix + g_device_id + "/tags/", timing,
        [client](const std::string& topic, const std::string& payload) {
            const std::shared_ptr<MqttTopicsHandler> handler = client.lock();
            if (handler && handler->isConnected()) {
                handler->publish(topic, payload, 0, true);
            }
        });
    stream->setClockSynced([] { return g_clock_trust.synchronised(); });
    stream->setLinkFigures(g_settings.link_interval);
    if (g_settings.filter) {
        // With a site the filter works in metres, the speed in m/s.
        const auto frame = g_site ? std::optional<AffineFrame>(g_site->frame) : std::nullopt;
        stream->setFilter(filterSettingsFor(g_settings.filter_max_speed, frame.has_value()), frame);
    }
    // On MQTT 5 a present tag's retained message expires: a gateway killed or cut off leaves
    // no tag present for ever.
    stream->setPublishExpiring([client](const std::string& topic, const std::string& payload,
                                        std::chrono::seconds expiry) {
        const std::shared_ptr<MqttTopicsHandler> handler = client.lock();
        if (handler && handler->isConnected()) {
            handler->publish(topic, payload, 0, true, PublishProperties{expiry, {}});
        }
    });
    print_line(std::cout, "位置流已开启: ", stream->topicOf(1), " 至 ", stream->topicOf(20),
               "，每个标签至多每 ", timing.interval.count(), " 毫秒一条，",
               std::chrono::duration<double>(timing.absent_after).count(), " 秒无报告即为离开。");
    return stream;
}

// The zones' events, QoS 1, and their retained states; while the client is disconnected the
// events wait in the publisher's queue for the reconnection.
std::unique_ptr<ZonePublisher> make_zone_publisher(const std::weak_ptr<MqttTopicsHandler>& client) {
    ZonePublisher::Broker broker;
    broker.connected = [client] {
        const std::shared_ptr<MqttTopicsHandler> handler = client.lock();
        return handler && handler->isConnected();
    };
    broker.publish = [client](const std::string& topic, const std::string& payload, int qos,
                              bool retained) {
        if (const std::shared_ptr<MqttTopicsHandler> handler = client.lock()) {
            handler->publish(topic, payload, qos, retained);
        }
    };
    const std::size_t zones = g_site->zones.size();
    auto publisher = std::make_unique<ZonePublisher>(
        *g_site, publish_topic_prefix + g_device_id + "/", g_settings.tag_absent_after, broker);
    print_line(std::cout, "场地已载入: ", publisher->siteTopic(), "，", zones, " 个区域（",
               publisher->zoneTopic("<区域>"), "）。");
    return publisher;
}

// The broker's servers in the order this gateway tries them.
std::vector<BrokerAddress> servers_in_order(const GatewaySettings& settings) {
    std::vector<BrokerAddress> servers = settings.servers;
    if (settings.shuffle_brokers) {
        std::shuffle(servers.begin(), servers.end(), std::mt19937(std::random_device{}()));
    }
    return servers;
}

// Set by file_open_read when the file could not be read for want of descriptors or memory.
bool g_device_id_resource_failure = false;

}  // namespace

// Reads and checks the device identifier file through g_file_read and stores the identifier in
// g_device_id; empty, with the lines printed, when there is none to use.
std::string file_open_read() {
    const DeviceIdFile file = read_device_id_file(*g_file_read);
    g_device_id_resource_failure = file.resource_failure;
    for (const std::string& warning : file.warning_lines) {
        print_warning(std::cerr, warning);
    }
    if (!file.device_id) {
        print_line(std::cerr, file.error_line);
        return "";
    }
    g_device_id = *file.device_id;
    return g_device_id;
}

namespace {

// GATEWAY_WAIT_AT_START: waits for `what` in the process, quietly, instead of exit 1. systemd
// hears READY at once (the service is up and waiting, not failed) and the watchdog's pings on.
StartWaitResult wait_at_start_for(const std::string& what, std::function<bool()> attempt) {
    StartWait wait;
    wait.what = what;
    wait.attempt = std::move(attempt);
    wait.pause = [](std::chrono::milliseconds pause) { return g_stop_request.wait_for(pause); };
    wait.delay = [](unsigned failed) {
        thread_local std::mt19937 random{std::random_device{}()};
        return jittered(reconnect_delay(failed),
                        std::uniform_real_distribution<double>(0.0, 1.0)(random));
    };
    wait.alive = [] {
        service_notify::watchdog();
        g_health.tick(std::chrono::steady_clock::now());
        if (g_ha_announcer) {
            g_ha_announcer->tick(reported_tags());
        }
    };
    service_notify::status(startWaitBeginLine(what));
    service_notify::ready();
    return waitAtStart(wait, std::cout);
}

}  // namespace

std::shared_ptr<MqttTopicsHandler> mqtt_init_and_connect() {
    const GatewaySettings& broker = g_settings;
    auto handler = std::make_shared<MqttTopicsHandler>(BROKER_ADDRESS, g_client_id);
    std::weak_ptr<MqttTopicsHandler> weak_handler = handler;
    attach_status_client(handler);
    // An order of this gateway's own where shuffled: a fleet started together spreads over the
    // cluster.
    const std::vector<BrokerAddress> servers = servers_in_order(broker);
    handler->setServers(servers);
    handler->setConnectTimeout(broker.connect_timeout);
    handler->setMaxMessageBytes(broker.max_message_bytes);
    handler->setProtocolVersion(*parse_mqtt_version(broker.mqtt_version));  // checked already
    if (broker.tls) {
        handler->setTls(*broker.tls);
    }
    std::string server_list;
    for (const BrokerAddress& server : servers) {
        server_list += (server_list.empty() ? "" : ", ") + server.uri();
    }
    print_line(std::cout, "MQTT 代理: ", server_list, "（客户端标识: ", g_client_id, "）");

    handler->setOnConnectionLostCallback([](const std::string& cause) {
        g_connected_since.clear();
        print_line(std::cerr, "严重错误: MQTT连接已丢失！原因: ", cause);
    });
    if (g_site) {
        g_zones = make_zone_publisher(weak_handler);
        g_zones->setClockSynced([] { return g_clock_trust.synchronised(); });
    }
    if (g_settings.stream) {
        g_tag_stream = make_tag_stream(weak_handler);
        if (g_zones) {
            g_tag_stream->setSiteFields(
                [](int tag, uint16_t x, uint16_t y) { return g_zones->streamFields(tag, x, y); });
        }
    }
    // A new connection: the broker may have published the will meanwhile, a node of a cluster
    // may hold an old health message, and a broker that restarted without persistence has lost
    // the stream's retained messages.
    // The command topic granted (once a connection): READY and STATUS go out at once, not on
    // the main loop's next step.
    handler->setOnGrantedCallback(
        [command_topic = g_base_topic_prefix + g_device_id](const std::string& filter) {
            if (filter == command_topic) {
                g_stop_request.wake();
            }
        });
    handler->setOnConnectedAgainCallback([] {
        g_connected_since.set();
        g_status.republish();
        g_health.publishNow(std::chrono::steady_clock::now());
        if (g_tag_stream) {
            g_tag_stream->republishAll();
        }
        if (g_ha_announcer) {
            g_ha_announcer->announceAll();  // a broker restarted without persistence lost them
        }
        if (g_zones) {
            g_zones->connected();
        }
    });
    if (g_health.enabled()) {
        // Only while connected: while the broker is waited for (at start or after a loss) a
        // health message has nowhere to go, and each new connection publishes one at once.
        g_health.setPublish(
            [weak_handler, topic = healthTopic(g_device_id)](const std::string& payload) {
                const std::shared_ptr<MqttTopicsHandler> shared_handler = weak_handler.lock();
                if (shared_handler && shared_handler->isConnected()) {
                    shared_handler->publish(topic, payload, 0, true);
                }
            });
    }

    // A stop signal during the attempt ends it: main then runs the stop sequence.
    const auto stop_requested = [] { return g_stop_request.requested(); };
    if (!handler->connect(USERNAME, PASSWORD, true, stop_requested)) {
        if (g_stop_request.requested()) {
            return nullptr;
        }
        print_line(std::cerr, "MQTT连接失败");
        if (!g_settings.wait_at_start || !wait_at_start_for("MQTT 代理", [&] {
                                              return handler->connectQuietly(stop_requested);
                                          }).available) {
            return nullptr;
        }
    }
    g_connected_since.set();
    print_line(std::cout, "MQTT连接成功。");

    const std::string g_base_topic = g_base_topic_prefix + g_device_id;
    final_publish_topic = publish_topic_prefix + g_device_id;

    // Both handlers publish through the client they were registered on, not through
    // g_mqtt_handler: a command can arrive before main has stored the client there.
    CommandChannel channel;
    channel.broker = linkTo(weak_handler);
    channel.position_topic = final_publish_topic;
    channel.bindings = &g_device_tag_t;
    channel.last_record = &g_positioning_data_t;
    channel.position_of = position_record;
    channel.report_age_of = [](int tag) {
        return report_age(tag, std::chrono::steady_clock::now());
    };
    channel.start_reboot = [] { return g_reboot_runner.start(); };
    channel.reboot_refusal = [] { return g_reboot_gate.admit(); };
    // An answer on a request's Response Topic never lands on a gateway's own topics.
    channel.response_rule.status_pattern = g_settings.status_topic;
    channel.response_rule.own_topics = {g_status.topic(), healthTopic(g_device_id)};
    channel.response_rule.allowed_prefixes = g_settings.response_topic_prefixes;
    if (g_bindings_writer) {
        channel.bindings_changed = [](std::function<void()> answer) {
            g_bindings_writer->save(binding_store::render(g_device_tag_t), std::move(answer));
        };
    }
    // With every probe of the broker, a message of the gateway's own that must come back.
    if (g_settings.probe) {
        handler->startDeliveryProbe(g_settings.probe_topic.empty()
                                        ? final_publish_topic + "/probe"
                                        : statusTopicFor(g_settings.probe_topic, g_device_id));
    }
    // What a bindings file restored first: from the command topic's subscription on, the
    // binding table belongs to the library's thread.
    subscribe_channel(channel, g_base_topic);
    return handler;
}

// ---- Shutdown ----

// The stop sequence, run by the main loop once a stop signal arrived: the device stops
// streaming, the port closes, the broker sees an orderly disconnect. main then returns, and the
// globals are destroyed in the reverse order of their definition.
void signalHandler(int signum) {
    print_line(std::cout, "\n捕获到中断信号 (", signum, ")，正在优雅退出...");
    if (g_serial_link) {
        g_serial_link->stop();  // no reopening or start command from here on
    }
    if (g_serial_port && g_serial_port->isOpen()) {
        print_line(std::cout, "正在发送停止指令并关闭串口...");
        g_serial_port->send(cmd_stop_modbus);
        g_serial_port->close();
    }
    if (g_zones) {
        g_zones->stop();  // every tag leaves its zones, before the disconnect
    }
    g_serial_stopped = true;
    if (g_tag_stream) {
        g_tag_stream->stop();  // every present tag published absent, before the disconnect
    }
    if (g_mqtt_handler && g_mqtt_handler->isConnected()) {
        // The retained health message says how the gateway ended, not how it last ran.
        g_health.publishNow(std::chrono::steady_clock::now());
        g_status.goOffline();
        print_line(std::cout, "正在断开MQTT连接...");
        g_mqtt_handler->disconnect();
    }
}

namespace {

// The main loop's wait between two supervision steps of the serial line; a stop signal ends it
// at once.
constexpr std::chrono::milliseconds kIdleStep{300};
// After a burst, the memory it freed goes back to the system within a few seconds.
constexpr unsigned kStepsBetweenMemoryReleases = 10;
constexpr std::size_t kFreeMemoryKept = 1 << 20;

// One look at the system clock: a change of its state and a step are one line each.
void look_at_clock() {
    const ClockTrust::Change change = g_clock_trust.observe(clockSampleNow());
    if (change.synchronised) {
        if (*change.synchronised) {
            print_line(std::cout, clockSyncLine(true));
        } else {
            print_warning(std::cout, clockSyncLine(false));
        }
    }
    if (change.step_ms) {
        print_warning(std::cout, clockStepLine(*change.step_ms));
    }
}

int stop(int signum) {
    service_notify::stopping();
    signalHandler(signum);
    return stopExitStatus(signum);
}

// A SIGHUP after the reload's check handed the settings over: what can change in place does,
// a new broker connection is made where the connection's settings changed, and only what the
// process cannot change while it runs ends it (exit 129; systemd starts it again). The exit
// status when the gateway is to end.
std::optional<int> reload_settings() {
    const std::optional<std::map<std::string, std::string>> handed = takeHandover(handoverPath());
    if (!handed) {
        return std::nullopt;  // taken by an earlier SIGHUP
    }
    std::vector<std::string> names;
    for (const auto& [name, value] : *handed) {
        names.push_back(name);
    }
    for (const UnknownSetting& unknown : unknownSettings(names)) {
        print_warning(std::cerr, unknownSettingLine(unknown));
    }
    const GatewaySettingsCheck wanted = read_gateway_settings([&](const char* name) {
        const auto found = handed->find(name);
        return found != handed->end() ? found->second : std::string();
    });
    if (!wanted.ok()) {
        for (const std::string& error : wanted.errors) {
            print_line(std::cerr, error);
        }
        print_line(std::cerr, "错误：重新加载的设置有误，网关继续以原有设置运行。");
        return std::nullopt;
    }
    FileReader id_reader(device_id_file_path(wanted.settings.device_id_dir));
    const DeviceIdFile id_file = read_device_id_file(id_reader);
    const bool id_changed = id_file.device_id && *id_file.device_id != g_device_id;
    const bool site_changed = !wanted.settings.site_file.empty() &&
                              wanted.settings.site_file == g_settings.site_file &&
                              file_text(wanted.settings.site_file) != g_site_text;
    const ReloadDecision decision =
        decideReload(g_settings, wanted.settings, id_changed, site_changed);
    print_line(std::cout, reloadLine(decision));
    if (!decision.restart.empty()) {
        return stop(SIGHUP);
    }
    const GatewaySettings& s = wanted.settings;
    g_health.setInterval(s.health_interval);
    g_tag_absent_ms.store(s.tag_absent_after.count(), std::memory_order_relaxed);
    if (g_tag_stream) {
        g_tag_stream->setTiming(TagStreamTiming{s.stream_interval, s.tag_absent_after});
    }
    g_serial_link->setSilence(s.serial_silence);
    if (!decision.reconnect.empty()) {
        g_connected_since.clear();  // the new connection's time counts from its start
        g_mqtt_handler->reconnectWith(servers_in_order(s), s.tls, s.username, s.password);
    }
    g_settings_check.settings = s;
    return std::nullopt;
}

}  // namespace

// The serving gateway as systemd sees it: ready once the command topic is granted and the start
// command is out, a one-line status, and the watchdog fed only while every thread of the
// gateway's own makes progress.
ServiceSupervisor make_supervisor(const std::string& command_topic) {
    ThreadWatch watch;
    watch.watch("串口监听", [] { return g_serial_port->listenerQuietSince(); });
    watch.watch("MQTT 工作线程", [] { return g_mqtt_handler->workerBusySince(); });
    watch.watch("MQTT 消息回调", [] { return g_mqtt_handler->callbackRunningSince(); });
    watch.watch("MQTT 代理看守", [] { return g_mqtt_handler->watchQuietSince(); });
    if (g_bindings_writer) {
        watch.watch("绑定表保存", [] { return g_bindings_writer->busySince(); });
    }
    if (g_tag_stream) {
        watch.watch("位置流发布", [] { return g_tag_stream->busySince(); });
    }
    if (g_zones) {
        watch.watch("区域发布", [] { return g_zones->busySince(); });
    }
    return ServiceSupervisor(
        std::move(watch), [command_topic] { return g_mqtt_handler->isGranted(command_topic); },
        [] {
            std::ostringstream status;
            status << (g_mqtt_handler->isConnected() ? "代理已连接" : "代理未连接") << "，串口 "
                   << serialStatusName(g_serial_link->status()) << "，已收到 " << tags_seen()
                   << " 个标签的位置，订阅 " << g_mqtt_handler->registeredCount() << " 个主题；"
                   << healthSummary(gatewayCounters().snapshot());
            return status.str();
        });
}

namespace {

// The discovery configs go out from the main loop, through the client of the moment.
std::unique_ptr<HaAnnouncer> make_ha_announcer() {
    HaDiscoveryTopics topics;
    topics.prefix = g_settings.ha_prefix;
    topics.device_id = g_device_id;
    topics.version = std::string(runningVersion());
    topics.status = g_status.topic();
    topics.health = g_health.enabled() ? healthTopic(g_device_id) : "";
    topics.tag_prefix = g_settings.stream ? publish_topic_prefix + g_device_id + "/tags/" : "";
    auto announcer = std::make_unique<HaAnnouncer>(
        g_settings.ha_discovery, std::move(topics), g_settings.ha_state_file,
        [](const std::string& topic, const std::string& payload) {
            if (!g_mqtt_handler || !g_mqtt_handler->isConnected()) {
                return false;
            }
            g_mqtt_handler->publish(topic, payload, 1, true);
            return true;
        });
    if (announcer->enabled()) {
        print_line(std::cout, "Home Assistant 发现已开启: ", g_settings.ha_prefix, "/…/",
                   haNodeId(g_device_id), "/…/config，", haBirthTopic(g_settings.ha_prefix),
                   " 为 online 时重发。");
    }
    return announcer;
}

// GATEWAY_METRICS_FILE: the figures of every health message, for node_exporter. A failure is
// said once, and so is the recovery.
void write_metrics_file(const HealthFacts& facts) {
    static bool failing = false;
    const std::string why =
        writeMetricsFile(g_settings.metrics_file, metricsText(facts, g_device_id));
    if (!why.empty() && !failing) {
        print_warning(std::cerr, "警告：无法写入指标文件：", why);
    } else if (why.empty() && failing) {
        print_line(std::cout, "指标文件已恢复写入: ", quoted_for_log(g_settings.metrics_file, 300));
    }
    failing = !why.empty();
}

int run_gateway(int argc, char* argv[]) {
    ignoreUnusedSignals();
    // Every line flushes itself; tied to the standard output, an error line would first wait for
    // it, and a standard output nobody reads would hold the error lines back too.
    std::cerr.tie(nullptr);
    if (const std::optional<int> status = answerCheckOption(
            argc, argv, g_settings_check, NetworkInfo::getip, std::cout, std::cerr)) {
        return *status;
    }
    if (const std::optional<int> status = answerReloadCheckOption(
            argc, argv, g_settings_check, NetworkInfo::getip, std::cout, std::cerr)) {
        return *status;
    }
    if (const std::optional<int> status = answerInfoOption(argc, argv, std::cout, std::cerr)) {
        return *status;
    }
    // No thread waits for a line from here on: a standard output that does not move holds up
    // neither the device nor the broker, nor the stop.
    start_output_writer();
    // Every mistake no restart mends is found before the wait, each in one line: the settings,
    // the device identifier file. A misspelt setting is named, not refused: a downgrade may
    // leave a newer one behind.
    for (const UnknownSetting& unknown : unknownSettings(environmentNames())) {
        print_warning(std::cerr, unknownSettingLine(unknown));
    }
    if (!g_settings_check.ok()) {
        for (const std::string& error : g_settings_check.errors) {
            print_line(std::cerr, error);
        }
        return kExitConfigError;
    }
    for (const std::string& warning : haDiscoveryWarnings(g_settings)) {
        print_warning(std::cerr, warning);
    }
    g_file_read = std::make_shared<FileReader>(device_id_file_path(g_settings.device_id_dir));
    if (file_open_read().empty()) {
        return g_device_id_resource_failure ? 1 : kExitConfigError;
    }
    g_status.setTopic(statusTopicFor(g_settings.status_topic, g_device_id));
    if (!g_settings.site_file.empty()) {
        g_site_text = file_text(g_settings.site_file);  // a reload compares it
        SiteFileCheck site = readSiteFile(g_settings.site_file);
        for (const std::string& problem : site.problems) {
            print_line(std::cerr, problem);
        }
        if (!site.site) {
            return kExitConfigError;
        }
        g_site = std::move(site.site);
    }

    const std::string port = argc > 1 ? argv[1] : kDefaultSerialDevice;
    if (const std::string problem = serialDeviceProblem(port); !problem.empty()) {
        print_line(std::cerr, problem);
        return kExitConfigError;
    }

    const std::chrono::milliseconds delay = g_settings.startup_delay;
    print_line(std::cout, startupWaitLine(delay));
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

    // Several gateways behind one address (or one NAT) need their own identifiers: the broker
    // lets only one session per identifier live.
    g_client_id = g_settings.client_id.empty() ? NetworkInfo::getip() : g_settings.client_id;

    if (!g_settings.bindings_file.empty()) {
        binding_store::Restored restored = binding_store::load(g_settings.bindings_file);
        for (const std::string& refusal : restored.refusals) {
            print_warning(std::cerr, refusal);
        }
        g_device_tag_t = std::move(restored.table);
        gatewayCounters().bindings.store(g_device_tag_t.table.size(), std::memory_order_relaxed);
        if (!g_device_tag_t.table.empty()) {
            print_line(std::cout, "已从 ", quoted_for_log(g_settings.bindings_file, 300), " 恢复 ",
                       g_device_tag_t.table.size(), " 个绑定。");
        }
        g_bindings_writer = std::make_unique<BindingsWriter>(g_settings.bindings_file);
    }

    if (!g_settings.metrics_file.empty()) {
        g_health.setObserve(write_metrics_file);
    }
    g_ha_announcer = make_ha_announcer();
    g_ha_announcer->announceAll();

    look_at_clock();
    g_mqtt_handler = mqtt_init_and_connect();
    if (const std::optional<int> signum = g_stop_request.wait_for({})) {
        return stop(*signum);  // the connection was given up for it
    }
    if (!g_mqtt_handler) {
        return 1;
    }
    g_status.republish();
    g_health.publishNow(std::chrono::steady_clock::now());
    if (g_ha_announcer->enabled()) {
        // Home Assistant says online when it starts: it has forgotten what it was told.
        g_mqtt_handler->subscribe(haBirthTopic(g_settings.ha_prefix), 1,
                                  [](const std::string&, const std::string& payload) {
                                      g_ha_announcer->birthMessage(payload);
                                  });
    }
    g_ha_announcer->announceAll();
    g_ha_announcer->tick(reported_tags());
    if (g_zones) {
        g_zones->connected();
    }

    if (g_tag_stream && !g_zones) {
        setStoredReportHook(
            [](unsigned tag, uint16_t x, uint16_t y) { g_tag_stream->report(tag, x, y); });
    } else if (g_zones) {
        setStoredReportHook([](unsigned tag, uint16_t x, uint16_t y) {
            // First: the stream message then carries the zones; its filter takes the metres.
            const SitePoint metres = g_zones->report(tag, x, y);
            if (g_tag_stream) {
                g_tag_stream->report(tag, x, y, &metres);
            }
        });
    }
    g_serial_port = std::make_unique<SerialPort>(port);
    if (!g_serial_port->open(B115200)) {
        if (g_serial_port->notASerialDevice()) {
            g_status.goOffline();  // the client disconnects cleanly at exit: no will
            return kExitConfigError;
        }
        const StartWaitResult waited =
            g_settings.wait_at_start
                ? wait_at_start_for("串口设备 " + port,
                                    [] { return g_serial_port->open(B115200, false); })
                : StartWaitResult{};
        if (waited.stop_signal) {
            return stop(*waited.stop_signal);
        }
        if (!waited.available) {
            g_status.goOffline();  // the client disconnects cleanly at exit: no will
            return 1;
        }
    }
    SerialLinkSettings link_settings;
    link_settings.start_command = cmd_continuous;
    link_settings.silence = g_settings.serial_silence;
    g_serial_link = std::make_unique<SerialLink>(
        *g_serial_port,
        g_tag_stream || g_zones ? onSerialMessageReceivedHooked : onSerialMessageReceived,
        link_settings, [](SerialStatus status) {
            g_status.serialChanged(status);
            g_health.publishNow(std::chrono::steady_clock::now());
        });
    g_serial_link->startListening();
    print_line(std::cout, "串口监听线程已启动。");
    g_serial_link->sendStartCommand();

    ServiceSupervisor supervisor = make_supervisor(g_base_topic_prefix + g_device_id);
    uint64_t oversized_seen = gatewayCounters().oversized.load(std::memory_order_relaxed);
    for (unsigned step = 0;; ++step) {
        const auto now = std::chrono::steady_clock::now();
        supervisor.tick(now);
        look_at_clock();
        g_health.tick(now);
        g_ha_announcer->tick(reported_tags());
        if (const std::optional<int> signum = g_stop_request.wait_for_stop_or_reload(kIdleStep)) {
            return stop(*signum);
        }
        if (g_stop_request.takeReload()) {
            if (const std::optional<int> status = reload_settings()) {
                return *status;
            }
        }
        g_serial_link->tick();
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
        print_line(std::cerr, "错误：资源不足，无法继续（", e.what(), "），退出。");
    } catch (const std::bad_alloc& e) {
        print_line(std::cerr, "错误：内存不足，无法继续（", e.what(), "），退出。");
    }
    return 1;
}
