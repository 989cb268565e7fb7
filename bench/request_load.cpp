// Request load against the real gateway, next to a bare responder through the same broker.
//
// Starts a mosquitto on loopback, a pseudo-terminal as the device and the gateway on it, binds
// tags 1 to 20 to application topics, then sends position requests open-loop at rising rates on
// one topic and on 20, and counts the answers; then measures the round trip of sequential
// requests. The bare responder is a minimal client of the same library that answers every
// request with a fixed message of the same size: the floor the gateway is measured against.
//
// The gateway's processor time per request, and per report frame at the line's rate, is the
// cost of its work, its output lines included (a line per request and per report).
//
// Usage: request_load [--seconds S] [--rates R1,R2,...] [--gateway PATH]

#include <unistd.h>

#include <mqtt/async_client.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "frames.h"
#include "gateway_process.h"
#include "mosquitto_broker.h"

namespace {

using bench::clean_session;
using bench::GatewayProcess;
using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

constexpr int kTopics = 20;
constexpr int kBuffered = 200000;  // the load side must never be the one that drops
const std::string kRequest = R"({"head":{"message_type":3}})";
// The size of a gateway answer with four-digit coordinates.
const std::string kBareAnswer =
    R"({"body":{"id":5,"resHeight":500,"resWidth":500,"resX":1234,"resY":567,"resZ":0},"head":{"message_type":1}})";

// The requesting side: publishes requests, counts answers on one answer topic.
class Requester : public virtual mqtt::callback {
  public:
    Requester(const std::string& uri, const std::string& answer_topic)
        : client_(uri, "bench-requester-" + std::to_string(::getpid()) + answer_topic, kBuffered,
                  static_cast<mqtt::iclient_persistence*>(nullptr)) {
        client_.set_callback(*this);
        client_.connect(clean_session())->wait();
        client_.subscribe(answer_topic, 0)->wait();
    }

    ~Requester() override {
        try {
            client_.disconnect()->wait_for(3s);
        } catch (const mqtt::exception&) {
        }
    }

    void message_arrived(mqtt::const_message_ptr) override {
        {
            std::lock_guard<std::mutex> lock(mutex_);
            ++answers_;
        }
        changed_.notify_all();
    }

    long answers() {
        std::lock_guard<std::mutex> lock(mutex_);
        return answers_;
    }

    void send(const std::string& topic, const std::string& payload) {
        client_.publish(mqtt::make_message(topic, payload));
    }

    // Waits until the count reaches `target`, or nothing has come for `quiet`.
    long wait_for(long target, std::chrono::milliseconds quiet) {
        std::unique_lock<std::mutex> lock(mutex_);
        long last = answers_;
        while (answers_ < target) {
            if (!changed_.wait_for(lock, quiet, [&] { return answers_ != last; })) {
                break;
            }
            last = answers_;
        }
        return answers_;
    }

  private:
    mqtt::async_client client_;
    std::mutex mutex_;
    std::condition_variable changed_;
    long answers_ = 0;
};

// The floor: answers every request on its topics with the fixed message.
class BareResponder : public virtual mqtt::callback {
  public:
    BareResponder(const std::string& uri, const std::vector<std::string>& topics,
                  std::string answer_topic)
        : client_(uri, "bench-bare-" + std::to_string(::getpid()), kBuffered,
                  static_cast<mqtt::iclient_persistence*>(nullptr)),
          answer_topic_(std::move(answer_topic)) {
        client_.set_callback(*this);
        client_.connect(clean_session())->wait();
        for (const auto& topic : topics) {
            client_.subscribe(topic, 0)->wait();
        }
    }

    ~BareResponder() override {
        try {
            client_.disconnect()->wait_for(3s);
        } catch (const mqtt::exception&) {
        }
    }

    void message_arrived(mqtt::const_message_ptr) override {
        try {
            client_.publish(mqtt::make_message(answer_topic_, kBareAnswer));
        } catch (const mqtt::exception&) {
            // dropped: counted as a loss at the requester
        }
    }

  private:
    mqtt::async_client client_;
    std::string answer_topic_;
};

struct Sample {
    long sent = 0;
    long answered = 0;
    double send_seconds = 0;  // how long sending took: the rate reached
};

// Open loop: requests at fixed times, whatever comes back, round robin over the topics.
Sample open_loop(Requester& requester, const std::vector<std::string>& topics, int rate,
                 double seconds) {
    const long count = static_cast<long>(rate * seconds);
    const long before = requester.answers();
    const auto start = Clock::now();
    const auto step = std::chrono::duration<double>(1.0 / rate);
    for (long k = 0; k < count; ++k) {
        const auto due = start + std::chrono::duration_cast<Clock::duration>(step * k);
        while (Clock::now() < due) {
            if (due - Clock::now() > 200us) {
                std::this_thread::sleep_for(100us);
            }
        }
        requester.send(topics[k % topics.size()], kRequest);
    }
    const double send_seconds = std::chrono::duration<double>(Clock::now() - start).count();
    const long total = requester.wait_for(before + count, 1500ms);
    return Sample{count, total - before, send_seconds};
}

struct RoundTrip {
    double p50_us = 0;
    double p99_us = 0;
    long lost = 0;
};

RoundTrip sequential(Requester& requester, const std::string& topic, int requests) {
    std::vector<double> times;
    RoundTrip result;
    for (int k = 0; k < requests; ++k) {
        const long before = requester.answers();
        const auto start = Clock::now();
        requester.send(topic, kRequest);
        if (requester.wait_for(before + 1, 1000ms) <= before) {
            ++result.lost;
            continue;
        }
        times.push_back(std::chrono::duration<double, std::micro>(Clock::now() - start).count());
    }
    std::sort(times.begin(), times.end());
    if (!times.empty()) {
        result.p50_us = times[times.size() / 2];
        result.p99_us = times[std::min(times.size() - 1, times.size() * 99 / 100)];
    }
    return result;
}

std::vector<std::string> topic_list(const std::string& stem, int n) {
    std::vector<std::string> topics;
    for (int k = 1; k <= n; ++k) {
        topics.push_back(stem + std::to_string(k));
    }
    return topics;
}

void bind_gateway(Requester& requester, const std::string& device_id) {
    const std::string command_topic = "ser2dev/" + device_id;
    // The command topic is subscribed shortly after the gateway connects: bind until answered.
    for (int k = 1; k <= kTopics; ++k) {
        const std::string bind = R"({"head":{"message_type":5000},"body":{"dev_id":"bench)" +
                                 std::to_string(k) + R"(","id":")" + std::to_string(k) + "\"}}";
        for (;;) {
            const long before = requester.answers();
            requester.send(command_topic, bind);
            if (requester.wait_for(before + 1, 500ms) > before) {
                break;
            }
        }
    }
    // Each application topic answers before the load begins.
    for (const auto& topic : topic_list("app2dev/bench", kTopics)) {
        for (;;) {
            const long before = requester.answers();
            requester.send(topic, kRequest);
            if (requester.wait_for(before + 1, 300ms) > before) {
                break;
            }
        }
    }
    requester.wait_for(1L << 40, 300ms);  // stragglers of the retries
}

std::vector<int> parse_rates(const std::string& text) {
    std::vector<int> rates;
    std::stringstream in(text);
    for (std::string item; std::getline(in, item, ',');) {
        rates.push_back(std::stoi(item));
    }
    return rates;
}

// Context switches of every thread of the process so far, voluntary and not, from /proc.
long context_switches(pid_t pid) {
    long total = 0;
    std::error_code ignored;
    const std::filesystem::path tasks = "/proc/" + std::to_string(pid) + "/task";
    for (const auto& task : std::filesystem::directory_iterator(tasks, ignored)) {
        std::ifstream status(task.path() / "status");
        for (std::string line; std::getline(status, line);) {
            if (line.find("ctxt_switches:") != std::string::npos) {
                total += std::atol(line.c_str() + line.find(':') + 1);
            }
        }
    }
    return total;
}

std::string loss(const Sample& s) {
    char text[32];
    std::snprintf(text, sizeof text, "%.2f %%",
                  s.sent ? 100.0 * static_cast<double>(s.sent - s.answered) / s.sent : 0.0);
    return text;
}

int run(int argc, char* argv[]) {
    double seconds = 1.0;
    std::vector<int> rates = {1000, 2000, 5000, 10000, 20000, 30000, 50000};
    std::string gateway = GATEWAY_EXECUTABLE;
    for (int k = 1; k + 1 < argc; k += 2) {
        const std::string option = argv[k];
        if (option == "--seconds") {
            seconds = std::stod(argv[k + 1]);
        } else if (option == "--rates") {
            rates = parse_rates(argv[k + 1]);
        } else if (option == "--gateway") {
            gateway = argv[k + 1];
        }
    }

    test_support::MosquittoBroker broker({}, {}, false);
    const std::string device_id = "bench-gw";
    GatewayProcess gateway_process(gateway, broker.port(), device_id);
    Requester to_gateway(broker.uri(), "positioning/" + device_id);
    bind_gateway(to_gateway, device_id);
    const long rss_start = gateway_process.rss_kb();

    Requester to_bare(broker.uri(), "positioning/bare");
    BareResponder bare(broker.uri(), topic_list("app2bare/", kTopics), "positioning/bare");
    to_bare.send("app2bare/1", kRequest);
    to_bare.wait_for(1, 2000ms);

    std::printf("open loop, %.1f s per rate: answers / requests (loss)\n\n", seconds);
    std::printf(
        "| rate/s | topics | sent at/s | gateway | gateway loss | gateway CPU µs/request | "
        "gateway switches/request | bare | bare loss |\n");
    std::printf("|---:|---:|---:|---:|---:|---:|---:|---:|---:|\n");
    for (const int topics : {1, kTopics}) {
        const auto gateway_topics = topic_list("app2dev/bench", topics);
        const auto bare_topics = topic_list("app2bare/", topics);
        for (const int rate : rates) {
            const double cpu_before = gateway_process.cpu_seconds();
            const long switches_before = context_switches(gateway_process.pid());
            const Sample g = open_loop(to_gateway, gateway_topics, rate, seconds);
            const double cpu = gateway_process.cpu_seconds() - cpu_before;
            const long switches = context_switches(gateway_process.pid()) - switches_before;
            const Sample b = open_loop(to_bare, bare_topics, rate, seconds);
            std::printf("| %d | %d | %.0f | %ld / %ld | %s | %.1f | %.2f | %ld / %ld | %s |\n",
                        rate, topics, g.send_seconds > 0 ? g.sent / g.send_seconds : 0.0,
                        g.answered, g.sent, loss(g).c_str(), g.sent ? 1e6 * cpu / g.sent : 0.0,
                        g.sent ? static_cast<double>(switches) / g.sent : 0.0, b.answered, b.sent,
                        loss(b).c_str());
            std::fflush(stdout);
        }
    }

    // Report frames of 37 bytes at 115200 baud (10 bits a byte): 311 a second.
    const auto frame = test_support::reportFrame37();
    const double frames_per_second = 11520.0 / static_cast<double>(frame.size());
    const long frames = static_cast<long>(frames_per_second * seconds * 4);
    const double frame_cpu_before = gateway_process.cpu_seconds();
    const auto frames_start = Clock::now();
    for (long k = 0; k < frames; ++k) {
        std::this_thread::sleep_until(frames_start +
                                      std::chrono::duration_cast<Clock::duration>(
                                          std::chrono::duration<double>(k / frames_per_second)));
        gateway_process.write_device(frame);
    }
    std::this_thread::sleep_for(200ms);
    const double frame_cpu = gateway_process.cpu_seconds() - frame_cpu_before;
    std::printf("\nreport frames at the line rate, %.1f s\n\n", seconds * 4);
    std::printf("| frames/s | frames | gateway CPU µs/frame |\n|---:|---:|---:|\n");
    std::printf("| %.0f | %ld | %.1f |\n", frames_per_second, frames, 1e6 * frame_cpu / frames);

    const int requests = 2000;
    const RoundTrip g = sequential(to_gateway, "app2dev/bench1", requests);
    const RoundTrip b = sequential(to_bare, "app2bare/1", requests);
    std::printf("\nsequential round trip, %d requests\n\n", requests);
    std::printf("| | p50 | p99 | lost |\n|---|---:|---:|---:|\n");
    std::printf("| gateway | %.0f µs | %.0f µs | %ld |\n", g.p50_us, g.p99_us, g.lost);
    std::printf("| bare responder | %.0f µs | %.0f µs | %ld |\n", b.p50_us, b.p99_us, b.lost);
    std::printf("| ratio | %.2f | %.2f | |\n", b.p50_us > 0 ? g.p50_us / b.p50_us : 0.0,
                b.p99_us > 0 ? g.p99_us / b.p99_us : 0.0);
    std::printf("\ngateway resident memory: %ld kB after binding, %ld kB at the end\n", rss_start,
                gateway_process.rss_kb());
    return 0;
}

}  // namespace

// A bad option value or a broker that does not start ends the run with its reason.
int main(int argc, char* argv[]) {
    try {
        return run(argc, argv);
    } catch (const std::exception& e) {
        std::fprintf(stderr, "request_load: %s\n", e.what());
        return 1;
    }
}
