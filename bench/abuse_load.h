#pragma once

// The pieces of the abuse load: the application side (requests out, position answers counted
// per tag, the broker's $SYS counters), a probe that asks at a fixed interval, the gateway's
// memory sampled with a guard, and the arithmetic of answer delays.

#include <mqtt/async_client.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <fstream>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "gateway_process.h"

namespace bench {

const std::string kPositionRequest = R"({"head":{"message_type":3}})";
const std::string kRebootCommand = R"({"head":{"message_type":2011}})";

inline std::string bind_command(const std::string& dev_id, int tag) {
    return R"({"head":{"message_type":5000},"body":{"dev_id":")" + dev_id + R"(","id":")" +
           std::to_string(tag) + "\"}}";
}

// The tag of a position answer ({"body":{"id":5,...},...}); -1 for anything else.
inline int answer_tag(const std::string& payload) {
    const std::size_t at = payload.find("\"id\":");
    if (at == std::string::npos) {
        return -1;
    }
    char* end = nullptr;
    const long tag = std::strtol(payload.c_str() + at + 5, &end, 10);
    return end == payload.c_str() + at + 5 ? -1 : static_cast<int>(tag);
}

// One client of the broker: publishes, and counts the position answers on the answer topic per
// tag (with their arrival times for the watched tags); a value published on a $SYS topic it
// subscribed is kept with the time it came.
class AppClient : public virtual mqtt::callback {
  public:
    struct SysValue {
        long value = 0;
        Clock::time_point at;
    };

    AppClient(const std::string& uri, const std::string& name, int buffered)
        : client_(uri, name + "-" + std::to_string(::getpid()), buffered,
                  static_cast<mqtt::iclient_persistence*>(nullptr)) {
        client_.set_callback(*this);
        client_.connect(clean_session())->wait();
    }

    ~AppClient() override {
        try {
            client_.disconnect()->wait_for(std::chrono::seconds(3));
        } catch (const mqtt::exception&) {
        }
    }

    void subscribe(const std::string& filter) { client_.subscribe(filter, 0)->wait(); }

    // Arrival times are kept for this tag's answers from now on.
    void watch(int tag) {
        std::lock_guard<std::mutex> lock(mutex_);
        watched_.insert(tag);
    }

    // Forgets the answers counted so far (a new gateway is being measured).
    void reset() {
        std::lock_guard<std::mutex> lock(mutex_);
        counts_.clear();
        watched_.clear();
        arrivals_.clear();
    }

    // False when the library refused it (its queue full, the connection gone).
    bool send(const std::string& topic, const std::string& payload) {
        try {
            client_.publish(mqtt::make_message(topic, payload));
            return true;
        } catch (const mqtt::exception&) {
            ++refused_;
            return false;
        }
    }

    // Sends and waits until the library has written it out.
    void send_and_flush(const std::string& topic, std::string payload) {
        client_.publish(mqtt::make_message(topic, std::move(payload)))->wait();
    }

    long refused() const { return refused_; }

    long answers(int tag) {
        std::lock_guard<std::mutex> lock(mutex_);
        const auto found = counts_.find(tag);
        return found == counts_.end() ? 0 : found->second;
    }

    std::vector<Clock::time_point> arrivals(int tag) {
        std::lock_guard<std::mutex> lock(mutex_);
        return arrivals_[tag];
    }

    // Waits until the tag has more than `count` answers.
    bool wait_beyond(int tag, long count, std::chrono::milliseconds patience) {
        std::unique_lock<std::mutex> lock(mutex_);
        return changed_.wait_for(lock, patience, [&] { return counts_[tag] > count; });
    }

    std::optional<SysValue> sys(const std::string& topic) {
        std::lock_guard<std::mutex> lock(mutex_);
        const auto found = sys_.find(topic);
        return found == sys_.end() ? std::nullopt : std::optional<SysValue>(found->second);
    }

    // The first value of the $SYS topic that arrives after `after`.
    std::optional<SysValue> wait_sys(const std::string& topic, Clock::time_point after,
                                     std::chrono::milliseconds patience) {
        std::unique_lock<std::mutex> lock(mutex_);
        changed_.wait_for(lock, patience, [&] {
            const auto found = sys_.find(topic);
            return found != sys_.end() && found->second.at > after;
        });
        const auto found = sys_.find(topic);
        if (found == sys_.end() || found->second.at <= after) {
            return std::nullopt;
        }
        return found->second;
    }

    void message_arrived(mqtt::const_message_ptr message) override {
        const auto now = Clock::now();
        const std::string& topic = message->get_topic();
        {
            std::lock_guard<std::mutex> lock(mutex_);
            if (topic.rfind("$SYS/", 0) == 0) {
                sys_[topic] =
                    SysValue{std::strtol(message->get_payload_str().c_str(), nullptr, 10), now};
            } else {
                const int tag = answer_tag(message->get_payload_str());
                ++counts_[tag];
                if (watched_.count(tag) != 0) {
                    arrivals_[tag].push_back(now);
                }
            }
        }
        changed_.notify_all();
    }

  private:
    mqtt::async_client client_;
    std::atomic<long> refused_{0};
    std::mutex mutex_;
    std::condition_variable changed_;
    std::map<int, long> counts_;
    std::set<int> watched_;
    std::map<int, std::vector<Clock::time_point>> arrivals_;
    std::map<std::string, SysValue> sys_;
};

// Asks on one application topic at a fixed interval and notes when each request went out. The
// answers carry no request number, so a request counts as answered by the first answer of its
// tag that arrives after it was sent: a stall shows as the delay of the first request sent in it.
class Probe {
  public:
    Probe(AppClient& client, std::string topic, std::chrono::milliseconds interval)
        : client_(client), topic_(std::move(topic)), interval_(interval) {
        thread_ = std::thread([this] { run(); });
    }

    ~Probe() { stop(); }

    void stop() {
        {
            std::lock_guard<std::mutex> lock(mutex_);
            quit_ = true;
        }
        wake_.notify_all();
        if (thread_.joinable()) {
            thread_.join();
        }
    }

    std::vector<Clock::time_point> sent() {
        std::lock_guard<std::mutex> lock(mutex_);
        return sent_;
    }

  private:
    void run() {
        auto next = Clock::now();
        std::unique_lock<std::mutex> lock(mutex_);
        while (!quit_) {
            sent_.push_back(Clock::now());
            lock.unlock();
            client_.send(topic_, kPositionRequest);
            lock.lock();
            next += interval_;
            wake_.wait_until(lock, next, [this] { return quit_; });
        }
    }

    AppClient& client_;
    const std::string topic_;
    const std::chrono::milliseconds interval_;
    std::mutex mutex_;
    std::condition_variable wake_;
    bool quit_ = false;
    std::vector<Clock::time_point> sent_;
    std::thread thread_;
};

struct Delays {
    long requests = 0;
    long unanswered = 0;  // no answer of the tag arrived after it at all
    double worst_ms = 0;
    double median_ms = 0;
};

// The delays of the requests sent in [from, to); `arrivals` in the order they came.
inline Delays delays_between(const std::vector<Clock::time_point>& sent,
                             const std::vector<Clock::time_point>& arrivals, Clock::time_point from,
                             Clock::time_point to) {
    Delays result;
    std::vector<double> ms;
    for (const auto s : sent) {
        if (s < from || s >= to) {
            continue;
        }
        ++result.requests;
        const auto answer = std::lower_bound(arrivals.begin(), arrivals.end(), s);
        if (answer == arrivals.end()) {
            ++result.unanswered;
            continue;
        }
        ms.push_back(std::chrono::duration<double, std::milli>(*answer - s).count());
    }
    if (!ms.empty()) {
        std::sort(ms.begin(), ms.end());
        result.worst_ms = ms.back();
        result.median_ms = ms[ms.size() / 2];
    }
    return result;
}

// When the first answer to a request sent at or after `t` arrived, counted from `t`.
inline std::optional<double> first_answer_after(const std::vector<Clock::time_point>& sent,
                                                const std::vector<Clock::time_point>& arrivals,
                                                Clock::time_point t) {
    const auto first_sent = std::lower_bound(sent.begin(), sent.end(), t);
    if (first_sent == sent.end()) {
        return std::nullopt;
    }
    const auto answer = std::lower_bound(arrivals.begin(), arrivals.end(), *first_sent);
    if (answer == arrivals.end()) {
        return std::nullopt;
    }
    return std::chrono::duration<double, std::milli>(*answer - t).count();
}

// The answers of one tag come in the order of its requests (one connection each way): after
// `offset` earlier ones, the n-th answer is the n-th request's. When the first request sent at or
// after `t` was answered, counted that way; empty until then, and for good once one was lost.
inline std::optional<Clock::time_point> answered_in_order(
    const std::vector<Clock::time_point>& sent, const std::vector<Clock::time_point>& arrivals,
    std::size_t offset, Clock::time_point t) {
    const auto first_sent = std::lower_bound(sent.begin(), sent.end(), t);
    if (first_sent == sent.end()) {
        return std::nullopt;
    }
    const std::size_t index = offset + static_cast<std::size_t>(first_sent - sent.begin());
    return index < arrivals.size() ? std::optional<Clock::time_point>(arrivals[index])
                                   : std::nullopt;
}

// The machine's MemAvailable in kB.
inline long memory_available_kb() {
    std::ifstream meminfo("/proc/meminfo");
    for (std::string line; std::getline(meminfo, line);) {
        if (line.rfind("MemAvailable:", 0) == 0) {
            return std::strtol(line.c_str() + 13, nullptr, 10);
        }
    }
    return -1;
}

// Samples the gateway's resident memory every 50 ms and keeps the peak since the last mark. A
// gateway above `limit_kb`, or a machine with less than `floor_kb` available, is killed: the
// tool must not take the machine down with it.
class MemorySampler {
  public:
    MemorySampler(GatewayProcess& gateway, long limit_kb, long floor_kb)
        : gateway_(gateway), limit_kb_(limit_kb), floor_kb_(floor_kb) {
        thread_ = std::thread([this] { run(); });
    }

    ~MemorySampler() {
        {
            std::lock_guard<std::mutex> lock(mutex_);
            quit_ = true;
        }
        wake_.notify_all();
        thread_.join();
    }

    void mark() {
        std::lock_guard<std::mutex> lock(mutex_);
        peak_kb_ = std::max(0L, gateway_.rss_kb());
    }

    long peak_kb() {
        std::lock_guard<std::mutex> lock(mutex_);
        return peak_kb_;
    }

    // Why the sampler killed the gateway; empty while it has not.
    std::string killed() {
        std::lock_guard<std::mutex> lock(mutex_);
        return killed_;
    }

  private:
    void run() {
        std::unique_lock<std::mutex> lock(mutex_);
        while (!wake_.wait_for(lock, std::chrono::milliseconds(50), [this] { return quit_; })) {
            const long rss = gateway_.rss_kb();
            peak_kb_ = std::max(peak_kb_, rss);
            if (!killed_.empty() || rss < 0) {
                continue;
            }
            const long available = memory_available_kb();
            if (rss > limit_kb_ || (available >= 0 && available < floor_kb_)) {
                gateway_.signal(SIGKILL);
                killed_ = "killed by the tool at " + std::to_string(rss / 1024) + " MB RSS (" +
                          std::to_string(available / 1024) + " MB available)";
            }
        }
    }

    GatewayProcess& gateway_;
    const long limit_kb_;
    const long floor_kb_;
    std::mutex mutex_;
    std::condition_variable wake_;
    bool quit_ = false;
    long peak_kb_ = 0;
    std::string killed_;
    std::thread thread_;
};

}  // namespace bench
