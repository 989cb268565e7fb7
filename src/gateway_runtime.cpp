#include "gateway_runtime.h"

#include <csignal>

#include <algorithm>
#include <fstream>
#include <iostream>
#include <iterator>
#include <random>
#include <sstream>
#include <utility>

#include "command_channel.h"
#include "command_line.h"
#include "console_line.h"
#include "device_id_file.h"
#include "device_protocol.h"
#include "gateway_counters.h"
#include "metrics_file.h"
#include "networkInfo.h"
#include "protocol_version.h"
#include "reconnect_loop.h"
#include "settings_reload.h"

namespace {

const std::string g_base_topic_prefix = "ser2dev/";
const std::string publish_topic_prefix = "positioning/";

const std::vector<uint8_t> cmd_continuous = device_protocol::kStartCommand;
const std::vector<uint8_t> cmd_stop_modbus = device_protocol::kStopCommand;

// The positioning master's line speed.
constexpr speed_t kSerialSpeed = B115200;

// A whole file's text; empty when it cannot be read.
std::string file_text(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// Reads and checks the device identifier file through start.g_file_read and stores the
// identifier in start.g_device_id; empty, with the lines printed, when there is none to use.
// `resource_failure`: the file could not be read for want of descriptors or memory.
std::string file_open_read(GatewayStart& start, bool& resource_failure) {
    const DeviceIdFile file = read_device_id_file(*start.g_file_read);
    resource_failure = file.resource_failure;
    for (const std::string& warning : file.warning_lines) {
        print_warning(warning);
    }
    if (!file.device_id) {
        print_error(file.error_line);
        return "";
    }
    start.g_device_id = *file.device_id;
    return start.g_device_id;
}

// The broker's servers in the order this gateway tries them: an order of its own where
// shuffled, so that a fleet started together spreads over the cluster.
std::vector<BrokerAddress> servers_in_order(const GatewaySettings& settings) {
    std::vector<BrokerAddress> servers = settings.servers;
    if (settings.shuffle_brokers) {
        std::shuffle(servers.begin(), servers.end(), std::mt19937(std::random_device{}()));
    }
    return servers;
}

}  // namespace

std::variant<GatewayStart, int> readGatewayStart(const GatewaySettings& settings, std::string port,
                                                 std::chrono::steady_clock::time_point started) {
    GatewayStart start;
    start.process_started = started;
    start.g_file_read = std::make_shared<FileReader>(device_id_file_path(settings.device_id_dir));
    bool resource_failure = false;
    if (file_open_read(start, resource_failure).empty()) {
        return resource_failure ? 1 : kExitConfigError;
    }
    if (!settings.site_file.empty()) {
        start.site_text = file_text(settings.site_file);
        SiteFileCheck site = readSiteFile(settings.site_file);
        for (const std::string& problem : site.problems) {
            print_error(problem);
        }
        if (!site.site) {
            return kExitConfigError;
        }
        start.site = std::move(site.site);
    }
    if (const SerialDeviceProblem problem = serialDeviceProblem(port);
        problem != SerialDeviceProblem::none) {
        print_error(describe(problem, port));
        return kExitConfigError;
    }
    start.port = std::move(port);
    return start;
}

void StoredReportPath::stored(unsigned tag, uint16_t x, uint16_t y) {
    if (zones_ == nullptr) {
        if (stream_ != nullptr) {
            stream_->report(tag, x, y);
        }
        return;
    }
    // The zones first: the stream message then carries them, and its filter takes the metres.
    const SitePoint metres = zones_->report(tag, x, y);
    if (stream_ != nullptr) {
        stream_->report(tag, x, y, &metres);
    }
}

GatewayRuntime::GatewayRuntime(const GatewaySettings& settings, GatewayStart start,
                               StopRequest& stop_request)
    : settings_(settings),
      filter_(settings.filter),
      metrics_file_(settings.metrics_file),
      stop_request_(stop_request),
      BROKER_ADDRESS(settings.servers.front().uri()),
      USERNAME(settings.username),
      PASSWORD(settings.password),
      process_started_(start.process_started),
      g_file_read(std::move(start.g_file_read)),
      g_device_id(std::move(start.g_device_id)),
      // Several gateways behind one address (or one NAT) need their own identifiers: the
      // broker lets only one session per identifier live.
      g_client_id(settings.client_id.empty() ? NetworkInfo::getip() : settings.client_id),
      final_publish_topic(publish_topic_prefix + g_device_id),
      site_(std::move(start.site)),
      site_text_(std::move(start.site_text)),
      tag_absent_ms_(settings.tag_absent_after.count()),
      clock_trust_(parseClockCheck(settings.clock_check).value_or(ClockCheck::kernel)),
      status_(statusTopicFor(settings.status_topic, g_device_id), {}),
      g_device_tag_t(restore_bindings()),
      bindings_writer_(settings.bindings_file.empty()
                           ? nullptr
                           : std::make_unique<BindingsWriter>(settings.bindings_file)),
      // The reboot command's own thread: sudo reboot, or the request file the service manager
      // watches (GATEWAY_REBOOT_REQUEST_FILE).
      reboot_runner_(settings.reboot_request_file.empty()
                         ? sudo_reboot()
                         : reboot_request_file(settings.reboot_request_file)),
      // Whether a reboot command may reboot the board now: GATEWAY_REBOOT_COMMAND, at most one
      // reboot every GATEWAY_REBOOT_MIN_INTERVAL_S, kept across boots in the stamp file.
      reboot_gate_({settings.reboot_command, settings.reboot_min_interval},
                   settings.reboot_stamp_file),
      health_(settings.health_interval,
              [this](HealthReporter::Clock::time_point now) { return health_facts(now); }),
      ha_announcer_(make_ha_announcer()),
      made_client_(make_client()),
      zones_(site_ ? make_zone_publisher() : nullptr),
      tag_stream_(settings.stream ? make_tag_stream() : nullptr),
      g_mqtt_handler(std::move(made_client_)),
      report_path_(zones_.get(), tag_stream_.get()),
      g_serial_port(std::make_unique<SerialPort>(start.port)) {
    if (!metrics_file_.empty()) {
        health_.setObserve([this](const HealthFacts& facts) { write_metrics_file(facts); });
    }
    set_client_callbacks();
}

deviceTable GatewayRuntime::restore_bindings() {
    if (settings_.bindings_file.empty()) {
        return {};
    }
    binding_store::Restored restored = binding_store::load(settings_.bindings_file);
    for (const std::string& refusal : restored.refusals) {
        print_warning(refusal);
    }
    gatewayCounters().bindings.store(restored.table.table.size(), std::memory_order_relaxed);
    if (!restored.table.table.empty()) {
        print_info("已从 ", quoted_for_log(settings_.bindings_file, 300), " 恢复 ",
                   restored.table.table.size(), " 个绑定。");
    }
    return std::move(restored.table);
}

HealthFacts GatewayRuntime::health_facts(Clock::time_point now) {
    HealthFacts facts;
    facts.version = std::string(runningVersion());
    facts.wall_ms = std::chrono::duration_cast<std::chrono::milliseconds>(
                        std::chrono::system_clock::now().time_since_epoch())
                        .count();
    facts.uptime = std::chrono::duration_cast<std::chrono::milliseconds>(now - process_started_);
    if (const auto since = connected_since_.get()) {
        facts.connected_for = std::chrono::duration_cast<std::chrono::milliseconds>(now - *since);
    }
    facts.serial = serial_stopped_ ? SerialStatus::stopped : status_.serial();
    if (const auto last = last_report_stored()) {
        facts.last_report_age = std::chrono::duration_cast<std::chrono::milliseconds>(now - *last);
    }
    facts.tags_seen = tags_seen();
    // Present as the position stream says it: reported within GATEWAY_TAG_ABSENT_S.
    facts.tags_present = tags_present(
        now, std::chrono::milliseconds(tag_absent_ms_.load(std::memory_order_relaxed)));
    facts.rss_kb = residentKilobytes();
    facts.counts = gatewayCounters().snapshot();
    if (zones_) {
        const ZonePublisher::ReplayHeld replay = zones_->replayHeld();
        facts.zone_replay = HealthFacts::ZoneReplay{replay.held, replay.dropped};
    }
    facts.clock =
        HealthClock{clock_trust_.synchronised(), clock_trust_.source(), clock_trust_.steps()};
    if (tag_stream_) {
        facts.links = tag_stream_->linkFigures(now);
        if (filter_) {
            facts.filter_rejected = tag_stream_->filterRejected();
        }
    }
    return facts;
}

// GATEWAY_METRICS_FILE: the figures of every health message, for node_exporter. A failure is
// said once, and so is the recovery.
void GatewayRuntime::write_metrics_file(const HealthFacts& facts) {
    const WriteResult result = writeMetricsFile(metrics_file_, metricsText(facts, g_device_id));
    if (!result.ok() && !metrics_failing_) {
        print_warning("警告：无法写入指标文件：", describeMetricsWrite(result, metrics_file_));
    } else if (result.ok() && metrics_failing_) {
        print_info("指标文件已恢复写入: ", quoted_for_log(metrics_file_, 300));
    }
    metrics_failing_ = !result.ok();
}

// The discovery configs go out from the main loop, through the client of the moment.
std::unique_ptr<HaAnnouncer> GatewayRuntime::make_ha_announcer() {
    HaDiscoveryTopics topics;
    topics.prefix = settings_.ha_prefix;
    topics.device_id = g_device_id;
    topics.version = std::string(runningVersion());
    topics.status = status_.topic();
    topics.health = health_.enabled() ? healthTopic(g_device_id) : "";
    topics.tag_prefix = settings_.stream ? publish_topic_prefix + g_device_id + "/tags/" : "";
    auto announcer = std::make_unique<HaAnnouncer>(
        settings_.ha_discovery, std::move(topics), settings_.ha_state_file,
        [this](const std::string& topic, const std::string& payload) {
            if (!g_mqtt_handler || !g_mqtt_handler->isConnected()) {
                return false;
            }
            g_mqtt_handler->publish(topic, payload, 1, true);
            return true;
        });
    if (announcer->enabled()) {
        print_info("Home Assistant 发现已开启: ", settings_.ha_prefix, "/…/", haNodeId(g_device_id),
                   "/…/config，", haBirthTopic(settings_.ha_prefix), " 为 online 时重发。");
    }
    return announcer;
}

std::shared_ptr<MqttTopicsHandler> GatewayRuntime::make_client() {
    // The start's lines in their order: discovery's first configs (kept until a connection),
    // the clock, then the broker.
    ha_announcer_->announceAll();
    look_at_clock();
    const GatewaySettings& broker = settings_;
    auto handler = std::make_shared<MqttTopicsHandler>(BROKER_ADDRESS, g_client_id);
    // The status goes out through the client being connected; its last will says the gateway
    // is gone should the connection end without an orderly stop.
    if (status_.enabled()) {
        handler->setLastWill(status_.topic(), kOfflineStatusPayload);
        std::weak_ptr<MqttTopicsHandler> weak_handler = handler;
        status_.setPublish([weak_handler](const std::string& topic, const std::string& payload) {
            if (auto shared_handler = weak_handler.lock()) {
                shared_handler->publish(topic, payload, 1, true);
            }
        });
    }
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
    print_info("MQTT 代理: ", server_list, "（客户端标识: ", g_client_id, "）");
    handler->setOnConnectionLostCallback([this](const std::string& cause) {
        connected_since_.clear();
        print_error("严重错误: MQTT连接已丢失！原因: ", cause);
    });
    return handler;
}

// The zones' events, QoS 1, and their retained states; while the client is disconnected the
// events wait in the publisher's queue for the reconnection.
std::unique_ptr<ZonePublisher> GatewayRuntime::make_zone_publisher() {
    const std::weak_ptr<MqttTopicsHandler> client = made_client_;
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
    auto publisher = std::make_unique<ZonePublisher>(*site_, final_publish_topic + "/",
                                                     settings_.tag_absent_after, broker);
    publisher->setClockSynced([this] { return clock_trust_.synchronised(); });
    print_info("场地已载入: ", publisher->siteTopic(), "，", site_->zones.size(), " 个区域（",
               publisher->zoneTopic("<区域>"), "）。");
    return publisher;
}

void GatewayRuntime::print_site_line(const SitePlan& site) const {
    print_info("场地已载入: ", zones_->siteTopic(), "，", site.zones.size(), " 个区域（",
               zones_->zoneTopic("<区域>"), "）。");
}

// Each tag's position as it moves, retained, on positioning/<id>/tags/<tag>. While the client
// is disconnected the messages are dropped: the reconnection publishes every tag's state again.
std::unique_ptr<TagStreamPublisher> GatewayRuntime::make_tag_stream() {
    const std::weak_ptr<MqttTopicsHandler> client = made_client_;
    TagStreamTiming timing{settings_.stream_interval, settings_.tag_absent_after};
    timing.present_expiry = presentExpiry(timing);
    auto stream = std::make_unique<TagStreamPublisher>(
        final_publish_topic + "/tags/", timing,
        [client](const std::string& topic, const std::string& payload) {
            const std::shared_ptr<MqttTopicsHandler> handler = client.lock();
            if (handler && handler->isConnected()) {
                handler->publish(topic, payload, 0, true);
            }
        });
    stream->setClockSynced([this] { return clock_trust_.synchronised(); });
    stream->setLinkFigures(settings_.link_interval);
    if (settings_.filter) {
        // With a site the filter works in metres, the speed in m/s.
        const auto frame = site_ ? std::optional<AffineFrame>(site_->frame) : std::nullopt;
        stream->setFilter(filterSettingsFor(settings_.filter_max_speed, frame.has_value()), frame);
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
    if (zones_) {
        ZonePublisher* zones = zones_.get();
        stream->setSiteFields(
            [zones](int tag, uint16_t x, uint16_t y) { return zones->streamFields(tag, x, y); });
    }
    print_info("位置流已开启: ", stream->topicOf(1), " 至 ", stream->topicOf(20),
               "，每个标签至多每 ", timing.interval.count(), " 毫秒一条，",
               std::chrono::duration<double>(timing.absent_after).count(), " 秒无报告即为离开。");
    return stream;
}

void GatewayRuntime::set_client_callbacks() {
    // The command topic granted (once a connection): READY and STATUS go out at once, not on
    // the main loop's next step.
    g_mqtt_handler->setOnGrantedCallback(
        [this, command_topic = g_base_topic_prefix + g_device_id](const std::string& filter) {
            if (filter == command_topic) {
                stop_request_.wake();
            }
        });
    g_mqtt_handler->setOnConnectedAgainCallback([this] { connected_again(); });
    if (health_.enabled()) {
        // Only while connected: while the broker is waited for (at start or after a loss) a
        // health message has nowhere to go, and each new connection publishes one at once.
        const std::weak_ptr<MqttTopicsHandler> client = g_mqtt_handler;
        health_.setPublish([client, topic = healthTopic(g_device_id)](const std::string& payload) {
            const std::shared_ptr<MqttTopicsHandler> handler = client.lock();
            if (handler && handler->isConnected()) {
                handler->publish(topic, payload, 0, true);
            }
        });
    }
}

// A new connection: the broker may have published the will meanwhile, a node of a cluster may
// hold an old health message, and a broker that restarted without persistence has lost the
// stream's retained messages.
void GatewayRuntime::connected_again() {
    connected_since_.set();
    status_.republish();
    health_.publishNow(std::chrono::steady_clock::now());
    if (tag_stream_) {
        tag_stream_->republishAll();
    }
    ha_announcer_->announceAll();  // a broker restarted without persistence lost them
    if (zones_) {
        zones_->connected();
    }
}

// GATEWAY_WAIT_AT_START: waits for `what` in the process, quietly, instead of exit 1. systemd
// hears READY at once (the service is up and waiting, not failed) and the watchdog's pings on.
StartWaitResult GatewayRuntime::wait_at_start_for(const std::string& what,
                                                  std::function<bool()> attempt) {
    StartWait wait;
    wait.what = what;
    wait.attempt = std::move(attempt);
    wait.pause = [this](std::chrono::milliseconds pause) { return stop_request_.wait_for(pause); };
    wait.delay = [](unsigned failed) {
        thread_local std::mt19937 random{std::random_device{}()};
        return jittered(reconnect_delay(failed),
                        std::uniform_real_distribution<double>(0.0, 1.0)(random));
    };
    wait.alive = [this] {
        service_notify::watchdog();
        health_.tick(std::chrono::steady_clock::now());
        ha_announcer_->tick(reported_tags());
    };
    service_notify::status(startWaitBeginLine(what));
    service_notify::ready();
    return waitAtStart(wait, std::cout);
}

// Connects (waiting for the broker where GATEWAY_WAIT_AT_START says so) and subscribes the
// command topic; false when there is no connection to serve on.
bool GatewayRuntime::mqtt_init_and_connect() {
    // A stop signal during the attempt ends it: the stop sequence follows.
    const auto stop_requested = [this] { return stop_request_.requested(); };
    if (!g_mqtt_handler->connect(USERNAME, PASSWORD, true, stop_requested)) {
        if (stop_request_.requested()) {
            return false;
        }
        print_error("MQTT连接失败");
        if (!settings_.wait_at_start || !wait_at_start_for("MQTT 代理", [this, stop_requested] {
                                             return g_mqtt_handler->connectQuietly(stop_requested);
                                         }).available) {
            return false;
        }
    }
    connected_since_.set();
    print_info("MQTT连接成功。");

    const std::string g_base_topic = g_base_topic_prefix + g_device_id;
    // Both handlers publish through the client they were registered on.
    CommandChannel channel;
    channel.broker = linkTo(g_mqtt_handler);
    channel.position_topic = final_publish_topic;
    channel.bindings = &g_device_tag_t;
    channel.last_record = &g_positioning_data_t;
    channel.position_of = position_record;
    channel.report_age_of = [](int tag) {
        return report_age(tag, std::chrono::steady_clock::now());
    };
    channel.start_reboot = [this] { return reboot_runner_.start(); };
    channel.reboot_refusal = [this]() -> std::optional<std::string> {
        const RebootVerdict verdict = reboot_gate_.admit();
        if (verdict.decision == RebootDecision::allowed) {
            return std::nullopt;
        }
        return describe(verdict, reboot_gate_.policy());
    };
    // An answer on a request's Response Topic never lands on a gateway's own topics.
    {
        const std::lock_guard<std::mutex> lock(response_rule_mutex_);
        response_rule_ = response_rule_for(settings_);
        channel.response_rule = response_rule_;
    }
    channel.response_rule_of = [this] {
        const std::lock_guard<std::mutex> lock(response_rule_mutex_);
        return response_rule_;
    };
    if (bindings_writer_) {
        channel.bindings_changed = [this](std::function<void()> answer) {
            bindings_writer_->save(binding_store::render(g_device_tag_t), std::move(answer));
        };
    }
    // With every probe of the broker, a message of the gateway's own that must come back.
    if (settings_.probe) {
        g_mqtt_handler->startDeliveryProbe(
            settings_.probe_topic.empty() ? final_publish_topic + "/probe"
                                          : statusTopicFor(settings_.probe_topic, g_device_id));
    }
    // What a bindings file restored first: from the command topic's subscription on, the
    // binding table belongs to the library's thread.
    subscribe_channel(channel, g_base_topic);
    return true;
}

response_topic_rule::Rule GatewayRuntime::response_rule_for(const GatewaySettings& settings) const {
    response_topic_rule::Rule rule;
    rule.status_pattern = settings.status_topic;
    rule.own_topics = {status_.topic(), healthTopic(g_device_id)};
    rule.allowed_prefixes = settings.response_topic_prefixes;
    return rule;
}

std::optional<int> GatewayRuntime::start() {
    if (!mqtt_init_and_connect()) {
        if (const std::optional<int> signum = stop_request_.wait_for({})) {
            return stop(*signum);  // the connection was given up for it
        }
        return 1;
    }
    if (const std::optional<int> signum = stop_request_.wait_for({})) {
        return stop(*signum);
    }
    status_.republish();
    health_.publishNow(std::chrono::steady_clock::now());
    if (ha_announcer_->enabled()) {
        // Home Assistant says online when it starts: it has forgotten what it was told.
        g_mqtt_handler->subscribe(haBirthTopic(settings_.ha_prefix), 1,
                                  [this](const std::string&, const std::string& payload) {
                                      ha_announcer_->birthMessage(payload);
                                  });
    }
    ha_announcer_->announceAll();
    ha_announcer_->tick(reported_tags());
    if (zones_) {
        zones_->connected();
    }
    return start_serial();
}

std::optional<int> GatewayRuntime::start_serial() {
    const std::string port = g_serial_port->portName();
    if (!g_serial_port->open(kSerialSpeed)) {
        if (g_serial_port->notASerialDevice()) {
            status_.goOffline();  // the client disconnects cleanly at exit: no will
            return kExitConfigError;
        }
        const StartWaitResult waited =
            settings_.wait_at_start
                ? wait_at_start_for("串口设备 " + port,
                                    [this] { return g_serial_port->open(kSerialSpeed, false); })
                : StartWaitResult{};
        if (waited.stop_signal) {
            return stop(*waited.stop_signal);
        }
        if (!waited.available) {
            status_.goOffline();  // the client disconnects cleanly at exit: no will
            return 1;
        }
    }
    SerialLinkSettings link_settings;
    link_settings.start_command = cmd_continuous;
    link_settings.silence = settings_.serial_silence;
    SerialPort::MessageHandler frames = onSerialMessageReceived;
    if (report_path_.taken()) {
        frames = [path = &report_path_](const std::vector<uint8_t>& message) {
            onSerialMessageReceivedInto(message, *path);
        };
    }
    g_serial_link = std::make_unique<SerialLink>(
        *g_serial_port, std::move(frames), link_settings, [this](SerialStatus status) {
            status_.serialChanged(status);
            health_.publishNow(std::chrono::steady_clock::now());
        });
    g_serial_link->startListening();
    print_info("串口监听线程已启动。");
    g_serial_link->sendStartCommand();
    supervisor_.emplace(make_supervisor(g_base_topic_prefix + g_device_id));
    return std::nullopt;
}

// The serving gateway as systemd sees it: ready once the command topic is granted and the start
// command is out, a one-line status, and the watchdog fed only while every thread of the
// gateway's own makes progress.
ServiceSupervisor GatewayRuntime::make_supervisor(const std::string& command_topic) {
    ThreadWatch watch;
    watch.watch("串口监听", [this] { return g_serial_port->listenerQuietSince(); });
    watch.watch("MQTT 工作线程", [this] { return g_mqtt_handler->workerBusySince(); });
    watch.watch("MQTT 消息回调", [this] { return g_mqtt_handler->callbackRunningSince(); });
    watch.watch("MQTT 代理看守", [this] { return g_mqtt_handler->watchQuietSince(); });
    if (bindings_writer_) {
        watch.watch("绑定表保存", [this] { return bindings_writer_->busySince(); });
    }
    if (tag_stream_) {
        watch.watch("位置流发布", [this] { return tag_stream_->busySince(); });
    }
    if (zones_) {
        watch.watch("区域发布", [this] { return zones_->busySince(); });
    }
    return ServiceSupervisor(
        std::move(watch),
        [this, command_topic] { return g_mqtt_handler->isGranted(command_topic); },
        [this] {
            std::ostringstream status;
            status << (g_mqtt_handler->isConnected() ? "代理已连接" : "代理未连接") << "，串口 "
                   << serialStatusName(g_serial_link->status()) << "，已收到 " << tags_seen()
                   << " 个标签的位置，订阅 " << g_mqtt_handler->registeredCount() << " 个主题；"
                   << healthSummary(gatewayCounters().snapshot());
            return status.str();
        });
}

// One look at the system clock: a change of its state and a step are one line each.
void GatewayRuntime::look_at_clock() {
    const ClockTrust::Change change = clock_trust_.observe(clockSampleNow());
    if (change.synchronised) {
        if (*change.synchronised) {
            print_info(clockSyncLine(true));
        } else {
            print_line_as(std::cout, LinePriority::warning, clockSyncLine(false));
        }
    }
    if (change.step_ms) {
        print_line_as(std::cout, LinePriority::warning, clockStepLine(*change.step_ms));
    }
}

void GatewayRuntime::supervise(Clock::time_point now) {
    supervisor_->tick(now);
    look_at_clock();
    health_.tick(now);
    ha_announcer_->tick(reported_tags());
}

void GatewayRuntime::tickSerial() {
    g_serial_link->tick();
}

std::optional<int> GatewayRuntime::reload(const GatewaySettings& wanted) {
    FileReader id_reader(device_id_file_path(wanted.device_id_dir));
    const DeviceIdFile id_file = read_device_id_file(id_reader);
    const bool id_changed = id_file.device_id && *id_file.device_id != g_device_id;
    // Another site file, or the same one with another text: read now, so that a site the
    // gateway cannot use leaves it as it was.
    const std::string wanted_site_text =
        wanted.site_file.empty() ? "" : file_text(wanted.site_file);
    const bool site_changed = !wanted.site_file.empty() &&
                              wanted.site_file == settings_.site_file &&
                              wanted_site_text != site_text_;
    std::optional<SitePlan> wanted_site;
    if (zones_ && !wanted.site_file.empty() &&
        (site_changed || wanted.site_file != settings_.site_file)) {
        SiteFileCheck site = readSiteFile(wanted.site_file);
        if (!site.site) {
            for (const std::string& problem : site.problems) {
                print_error(problem);
            }
            print_error("错误：重新加载的设置有误，网关继续以原有设置运行。");
            return std::nullopt;
        }
        wanted_site = std::move(site.site);
    }
    const ReloadDecision decision = decideReload(settings_, wanted, id_changed, site_changed);
    print_info(reloadLine(decision));
    if (!decision.restart.empty()) {
        return stop(SIGHUP);
    }
    const GatewaySettings& s = wanted;
    if (s.status_topic != settings_.status_topic) {
        // The will goes with the connection: the new one, made below, carries the new topic.
        status_.moveTo(statusTopicFor(s.status_topic, g_device_id));
        g_mqtt_handler->setLastWill(status_.topic(), kOfflineStatusPayload);
    }
    if (s.status_topic != settings_.status_topic ||
        s.response_topic_prefixes != settings_.response_topic_prefixes) {
        const std::lock_guard<std::mutex> lock(response_rule_mutex_);
        response_rule_ = response_rule_for(s);
    }
    if (wanted_site) {
        print_site_line(*wanted_site);
        site_ = wanted_site;
        site_text_ = wanted_site_text;
        zones_->replaceSite(std::move(*wanted_site));
    }
    health_.setInterval(s.health_interval);
    tag_absent_ms_.store(s.tag_absent_after.count(), std::memory_order_relaxed);
    if (tag_stream_) {
        tag_stream_->setTiming(TagStreamTiming{s.stream_interval, s.tag_absent_after});
    }
    g_serial_link->setSilence(s.serial_silence);
    if (!decision.reconnect.empty()) {
        connected_since_.clear();  // the new connection's time counts from its start
        g_mqtt_handler->reconnectWith(servers_in_order(s), s.tls, s.username, s.password);
    }
    settings_ = s;
    return std::nullopt;
}

int GatewayRuntime::stop(int signum) {
    service_notify::stopping();
    signalHandler(signum);
    return stopExitStatus(signum);
}

// The stop sequence: the device stops streaming, the port closes, the broker sees an orderly
// disconnect. The units are destroyed afterwards, in the reverse order of their building.
void GatewayRuntime::signalHandler(int signum) {
    print_info("\n捕获到中断信号 (", signum, ")，正在优雅退出...");
    if (g_serial_link) {
        g_serial_link->stop();  // no reopening or start command from here on
    }
    if (g_serial_port && g_serial_port->isOpen()) {
        print_info("正在发送停止指令并关闭串口...");
        g_serial_port->send(cmd_stop_modbus);
        g_serial_port->close();
    }
    if (zones_) {
        zones_->stop();  // every tag leaves its zones, before the disconnect
    }
    serial_stopped_ = true;
    if (tag_stream_) {
        tag_stream_->stop();  // every present tag published absent, before the disconnect
    }
    if (g_mqtt_handler && g_mqtt_handler->isConnected()) {
        // The retained health message says how the gateway ended, not how it last ran.
        health_.publishNow(std::chrono::steady_clock::now());
        status_.goOffline();
        print_info("正在断开MQTT连接...");
        g_mqtt_handler->disconnect();
    }
}
