// positioning_gateway: switches the positioning master on the serial line into continuous
// output, keeps the latest X/Y of tags 1 to 20, and answers position requests over MQTT.
//
// Usage: positioning_gateway [serial device path]   (default /dev/ttyUSB0)
// Deployment values come from the environment; see README.md.

#include <pthread.h>
#include <signal.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <chrono>
#include <climits>
#include <cstdint>
#include <cstdlib>
#include <iostream>
#include <memory>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "broker_settings.h"
#include "console_line.h"
#include "device_tag_bind.h"
#include "file_operations.h"
#include "mqtt_used.h"
#include "networkInfo.h"
#include "positioning_data.h"
#include "serial_port.h"

namespace {

std::string env_or(const char* name, const std::string& fallback) {
    const char* value = std::getenv(name);
    return (value != nullptr && *value != '\0') ? std::string(value) : fallback;
}

std::string device_id_file_path() {
    const std::string dir = env_or("GATEWAY_DEVICE_ID_DIR", "");
    if (dir.empty()) {
        return "Deviceld.txt";
    }
    return dir.back() == '/' ? dir + "Deviceld.txt" : dir + "/Deviceld.txt";
}

}  // namespace

// ---- Globals, in the order in which they are built (and destroyed in reverse at exit) ----

// Checked first thing in main: a bad value stops the start-up with its line.
const BrokerSettingsCheck g_broker_settings = read_broker_settings();
// The first of the servers, which are tried in order.
const std::string BROKER_ADDRESS =
    g_broker_settings.ok() ? g_broker_settings.settings.server_uris.front() : "";
const std::string USERNAME = g_broker_settings.settings.username;
const std::string PASSWORD = g_broker_settings.settings.password;  // never printed

std::string g_client_id;
const std::string g_base_topic_prefix = "ser2dev/";
const std::string publish_topic_prefix = "positioning/";
std::string final_publish_topic;
std::string g_device_id;

positioningMapData g_positioning_data_t{0, 0, 0, 0, 0, 0};

std::unique_ptr<SerialPort> g_serial_port;
std::shared_ptr<MqttTopicsHandler> g_mqtt_handler;
std::shared_ptr<FileReader> g_file_read;

deviceTable g_device_tag_t;

// The tag position store: slot k holds tag k (slot 0 never receives reports). Written by the
// serial listener thread, read by the MQTT callback thread, element by element without a lock.
std::vector<uint16_t> x_local(21, 0);
std::vector<uint16_t> y_local(21, 0);
std::vector<int> tag_id;

const std::vector<uint8_t> cmd_continuous{0x01, 0x10, 0x00, 0x3B, 0x00, 0x01, 0x02, 0x00, 0x04};
const std::vector<uint8_t> cmd_stop_modbus{0x01, 0x10, 0x00, 0x3B, 0x00, 0x01, 0x02, 0x00, 0x00};

// Orders the start-up's assignments of g_serial_port and g_mqtt_handler against a shutdown
// that SIGINT starts in the middle of them.
std::mutex g_lifecycle_mutex;
bool g_stopping = false;

// Set when the broker connection broke; the next successful connection renews the
// subscriptions, which the clean session has dropped.
std::atomic<bool> g_resubscribe_on_connect{false};

// ---- Tag position store ----

namespace {

uint16_t load_coordinate(std::vector<uint16_t>& store, int slot) {
    return std::atomic_ref<uint16_t>(store[slot]).load(std::memory_order_relaxed);
}

void store_coordinate(std::vector<uint16_t>& store, int slot, uint16_t value) {
    std::atomic_ref<uint16_t>(store[slot]).store(value, std::memory_order_relaxed);
}

// A tag number given as text: leading white space, an optional sign, then decimal digits;
// whatever follows the digits is ignored. Empty when there are no digits or the value does not
// fit a 32-bit signed integer.
std::optional<int> parse_tag_number(const std::string& text) {
    size_t pos = 0;
    while (pos < text.size() && std::isspace(static_cast<unsigned char>(text[pos]))) {
        ++pos;
    }
    bool negative = false;
    if (pos < text.size() && (text[pos] == '+' || text[pos] == '-')) {
        negative = text[pos] == '-';
        ++pos;
    }
    int64_t value = 0;
    size_t digits = 0;
    for (; pos < text.size() && text[pos] >= '0' && text[pos] <= '9'; ++pos, ++digits) {
        value = value * 10 + (text[pos] - '0');
        if (value > int64_t{INT32_MAX} + 1) {
            return std::nullopt;
        }
    }
    if (digits == 0) {
        return std::nullopt;
    }
    value = negative ? -value : value;
    if (value > INT32_MAX || value < INT32_MIN) {
        return std::nullopt;
    }
    return static_cast<int>(value);
}

// A tag number that addresses a slot of the store (0 to 20).
std::optional<int> parse_tag_slot(const std::string& text) {
    std::optional<int> number = parse_tag_number(text);
    if (!number || *number < 0 || *number >= static_cast<int>(x_local.size())) {
        return std::nullopt;
    }
    return number;
}

std::string json_quoted(const std::string& text) {
    // Escapes control characters (a NUL among them); the text comes from parsed JSON, so it is
    // valid UTF-8.
    const json as_json = text;
    return as_json.dump();
}

positioningMapData position_record(int slot) {
    return positioningMapData{
        slot, 500, 500, load_coordinate(x_local, slot), load_coordinate(y_local, slot), 0};
}

bool is_position_request(const json& payload) {
    if (!payload.is_object() || !payload.contains("head")) {
        return false;
    }
    const json& head = payload.at("head");
    if (!head.is_object() || !head.contains("message_type")) {
        return false;
    }
    const json& message_type = head.at("message_type");
    return message_type.is_number_integer() && message_type.get<int>() == 3;
}

int read_message_type(const json& payload) {
    return payload.value(json::json_pointer("/head/message_type"), 0);
}

}  // namespace

void onSerialMessageReceived(const std::vector<uint8_t>& message) {
    static std::optional<std::chrono::steady_clock::time_point> last_print;

    if (message.size() <= 16 || message[10] != 0x01) {
        return;
    }
    const unsigned i = message[8];
    if (i == 0 || i >= x_local.size()) {
        return;
    }
    store_coordinate(x_local, i, static_cast<uint16_t>(message[13] << 8 | message[14]));
    store_coordinate(y_local, i, static_cast<uint16_t>(message[15] << 8 | message[16]));

    if (!last_print) {
        last_print = std::chrono::steady_clock::now();
    }
    if (std::chrono::steady_clock::now() - *last_print > std::chrono::milliseconds(200)) {
        print_line(std::cout, "串口数据更新 -> 标签ID: ", tag_id[i], ", X: ", x_local[i],
                   ", Y: ", y_local[i]);
        last_print = std::chrono::steady_clock::now();
    }
}

// ---- Broker start-up and device identity ----

std::string file_open_read() {
    g_file_read->open();
    g_device_id = g_file_read->readAll();
    return g_device_id;
}

std::shared_ptr<MqttTopicsHandler> mqtt_init_and_connect() {
    const BrokerSettings& broker = g_broker_settings.settings;
    auto handler = std::make_shared<MqttTopicsHandler>(BROKER_ADDRESS, g_client_id);
    std::weak_ptr<MqttTopicsHandler> weak_handler = handler;
    handler->setServers(broker.server_uris);
    if (broker.tls) {
        handler->setTls(*broker.tls);
    }
    std::string servers;
    for (const auto& uri : broker.server_uris) {
        servers += (servers.empty() ? "" : ", ") + uri;
    }
    print_line(std::cout, "MQTT 代理: ", servers, "（客户端标识: ", g_client_id, "）");

    handler->setOnConnectionLostCallback([](const std::string& cause) {
        print_line(std::cerr, "严重错误: MQTT连接已丢失！原因: ", cause);
        g_resubscribe_on_connect = true;
    });
    handler->setOnConnectSuccessCallback([weak_handler]() {
        if (!g_resubscribe_on_connect.exchange(false)) {
            return;
        }
        if (auto shared_handler = weak_handler.lock()) {
            shared_handler->RenewSubscriptions();
        }
    });

    if (!handler->connect(USERNAME, PASSWORD, true)) {
        print_line(std::cerr, "MQTT连接失败");
        return nullptr;
    }
    print_line(std::cout, "MQTT连接成功。");

    const std::string g_base_topic = g_base_topic_prefix + g_device_id;
    final_publish_topic = publish_topic_prefix + g_device_id;

    // Both handlers publish through the client they were registered on, not through
    // g_mqtt_handler: a command can arrive before main has stored the client there.
    MqttTopicsHandler::JsonCallback position_request_handler =
        [weak_handler](const std::string& sub_topic, const json& sub_json) {
            if (!is_position_request(sub_json)) {
                return;
            }
            const std::string device_local_label_id = g_device_tag_t.find(sub_topic);
            if (device_local_label_id == "empty") {
                return;
            }
            const std::optional<int> tag_id_num_int = parse_tag_slot(device_local_label_id);
            if (!tag_id_num_int) {
                print_line(std::cerr, "错误：主题 \"", sub_topic, "\" 绑定的标签编号 ",
                           json_quoted(device_local_label_id), " 无效，不予应答。");
                return;
            }
            const positioningMapData bind_tag_send_data_t = position_record(*tag_id_num_int);
            g_positioning_data_t = bind_tag_send_data_t;
            print_line(std::cout, "发送成功");
            if (auto shared_handler = weak_handler.lock()) {
                shared_handler->publish(final_publish_topic, transfor_json(g_positioning_data_t), 0,
                                        false);
            }
        };

    MqttTopicsHandler::JsonCallback command_handler =
        [weak_handler, position_request_handler](const std::string& topic, const json& json) {
            print_line(std::cout, "收到来自指令主题 [", topic, "] 的消息。");
            try {
                if (read_message_type(json) == 2011) {
                    if (std::system("sudo reboot") != 0) {
                        // The result is not examined: the host is going down, or it is not.
                    }
                }
                if (read_message_type(json) != 5000) {
                    return;
                }
                const std::string dev_id = json.at("body").at("dev_id").get<std::string>();
                const std::string tag_id = json.at("body").at("id").get<std::string>();

                // The application topic becomes a subscription filter: a remote sender must not
                // be able to make it a wildcard.
                if (dev_id.find_first_of(std::string("+#\0", 3)) != std::string::npos) {
                    print_line(std::cerr, "错误：绑定指令的 dev_id ", json_quoted(dev_id),
                               " 含有通配符或空字符，已拒绝。");
                    return;
                }
                const std::optional<int> tag_id_num_int = parse_tag_slot(tag_id);
                if (!tag_id_num_int) {
                    print_line(std::cerr, "错误：绑定指令的标签编号 ", json_quoted(tag_id),
                               " 无效（应为 0 到 20），已拒绝。");
                    return;
                }

                const std::string data_topic = "app2dev/" + dev_id;
                g_device_tag_t.set(tag_id, data_topic);

                const positioningMapData bind_tag_send_data_t = position_record(*tag_id_num_int);
                g_positioning_data_t = bind_tag_send_data_t;

                auto shared_handler = weak_handler.lock();
                if (!shared_handler) {
                    return;  // shutting down
                }
                shared_handler->publish(final_publish_topic, transfor_json(g_positioning_data_t), 0,
                                        false);
                print_line(std::cout, "指令解析成功，准备动态订阅主题: ", data_topic);
                shared_handler->AddSubscription(data_topic, position_request_handler);
            } catch (const nlohmann::json::exception& e) {
                print_line(std::cerr, "处理指令时JSON解析出错: ", e.what());
            }
        };

    handler->AddSubscription(g_base_topic, command_handler);
    return handler;
}

// ---- Shutdown ----

void signalHandler(int signum) {
    print_line(std::cout, "\n捕获到中断信号 (", signum, ")，正在优雅退出...");
    {
        std::lock_guard<std::mutex> lock(g_lifecycle_mutex);
        g_stopping = true;
    }
    if (g_serial_port && g_serial_port->isOpen()) {
        print_line(std::cout, "正在发送停止指令并关闭串口...");
        g_serial_port->send(cmd_stop_modbus);
        g_serial_port->close();
    }
    if (g_mqtt_handler && g_mqtt_handler->isConnected()) {
        print_line(std::cout, "正在断开MQTT连接...");
        g_mqtt_handler->disconnect();
    }
    std::exit(signum);
}

namespace {

// SIGINT is blocked in every thread (the mask is inherited) and taken here, so the shutdown
// runs on an ordinary thread: it prints, calls into the MQTT library and joins the serial
// listener, none of which an asynchronous signal handler may do.
void install_sigint_thread() {
    sigset_t set;
    sigemptyset(&set);
    sigaddset(&set, SIGINT);
    pthread_sigmask(SIG_BLOCK, &set, nullptr);
    std::thread([set]() {
        int signum = 0;
        while (sigwait(&set, &signum) != 0) {
        }
        signalHandler(signum);
    }).detach();
}

// After a shutdown has begun the start-up must not go on; the process is about to exit.
[[noreturn]] void idle_forever() {
    for (;;) {
        std::this_thread::sleep_for(std::chrono::milliseconds(300));
    }
}

}  // namespace

int main(int argc, char* argv[]) {
    if (!g_broker_settings.ok()) {
        print_line(std::cerr, g_broker_settings.error);
        return 1;
    }
    std::this_thread::sleep_for(g_broker_settings.settings.startup_delay);

    install_sigint_thread();

    for (int k = 0; k <= 20; ++k) {
        tag_id.push_back(k);
    }

    // Several gateways behind one address (or one NAT) need their own identifiers: the broker
    // lets only one session per identifier live.
    g_client_id = g_broker_settings.settings.client_id.empty()
                      ? NetworkInfo::getip()
                      : g_broker_settings.settings.client_id;
    g_file_read = std::make_shared<FileReader>(device_id_file_path());
    try {
        file_open_read();  // stores the identifier in g_device_id
    } catch (const std::runtime_error& e) {
        print_line(std::cerr, "错误：无法读取设备标识文件 (", e.what(), ")，启动中止。");
        return 1;
    }
    if (std::any_of(g_device_id.begin(), g_device_id.end(),
                    [](unsigned char c) { return c < 0x20 || c == 0x7F; })) {
        // Kept as it is (the topics are made of it), but most brokers refuse such topics.
        print_line(std::cerr, "警告：设备标识 ", json_quoted(g_device_id),
                   " 含有控制字符（例如文件末尾的换行），主题中也会含有它们。");
    }

    std::shared_ptr<MqttTopicsHandler> handler = mqtt_init_and_connect();
    {
        std::lock_guard<std::mutex> lock(g_lifecycle_mutex);
        if (g_stopping) {
            idle_forever();
        }
        g_mqtt_handler = handler;
    }
    handler.reset();
    if (!g_mqtt_handler) {
        return 1;
    }

    std::string port = "/dev/ttyUSB0";
    if (argc > 1) {
        port = argv[1];
    }

    std::unique_lock<std::mutex> lock(g_lifecycle_mutex);
    if (g_stopping) {
        lock.unlock();
        idle_forever();
    }
    g_serial_port = std::make_unique<SerialPort>(port);
    if (!g_serial_port->open(B115200)) {
        return 1;
    }
    g_serial_port->startListening(onSerialMessageReceived);
    print_line(std::cout, "串口监听线程已启动。");
    g_serial_port->send(cmd_continuous);
    print_line(std::cout, "已发送连续读取指令到串口设备。");
    lock.unlock();

    for (;;) {
        std::this_thread::sleep_for(std::chrono::milliseconds(300));
    }
}
