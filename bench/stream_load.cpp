// The position stream's cost against the real gateway, each figure beside a floor.
//
// latency       the time from the last byte of a report frame written to the pseudo-terminal
//               to its stream message at a subscriber on loopback, at the stream's leading edge
//               (20 tags in turn, each report the first of its tag in more than an interval),
//               for the gateway and for stream_floor (one thread selecting on the same kind of
//               pseudo-terminal and publishing the same message through libmosquitto)
// cpu           CPU, messages and memory with the line at its full rate (606 reports of 19
//               bytes a second, 20 tags in turn): the gateway with the stream off and on, the
//               floor publishing every frame, and the floor only reading the line
// instructions  instructions per report frame on the serial listener's thread, stream off and
//               on, and per stream message for the rules and the payload (callgrind, through
//               frame_path_count), and per frame for the listener's whole path on a real port
//               (poll, read, the echo check, the reassembly, the store)
// process       the whole gateway under callgrind (every thread): instructions per report
//               frame with the stream off, on, and on with the filter (GATEWAY_FILTER=on), and
//               per stream message, each the difference of a run with the line at its full
//               rate for --seconds and a silent one; --keep-callgrind DIR keeps the callgrind
//               files there
// floor         the MQTT library alone (paho_publish_floor) publishing the stream's messages
//               one every 2 ms: instructions per message through the C++ client as the gateway
//               calls it, without the expiry property, and through the C client underneath
//
// Usage: stream_load [--reports N] [--seconds S]
//                    [--sections latency,cpu,instructions,process,floor]
//                    [--gateway PATH] [--keep-callgrind DIR]
// Prints one Markdown table per section, headed by the command line that repeats it.

#include <fcntl.h>
#include <mosquitto.h>
#include <pty.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <map>
#include <mutex>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "frames.h"
#include "gateway_process.h"
#include "mosquitto_broker.h"

// Each latency or CPU row gets a broker, a subscriber and one started program of its own, created
// in that order and destroyed in reverse, so the program ends while its broker still runs. The
// main thread writes frames into the pseudo-terminal's master side, and the program turns them
// into messages on the broker. The subscriber's network thread stamps each message and files it
// under tag and x, which is how a report finds its own message again. CPU and memory are read from
// /proc while the program is alive. The instruction figures use none of this: they come from
// running a separate executable under callgrind.
extern char** environ;

namespace {

using bench::GatewayProcess;
using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

const std::string kDeviceId = "bench";
// Built from kDeviceId, so it must stay below it. The gateway gets the id, the floor gets this
// prefix, and the subscriber listens on the prefix plus "+"; all three have to agree or no message
// is seen.
const std::string kTopicPrefix = "positioning/" + kDeviceId + "/tags/";
// 8N1 puts 10 bits on the line for a byte: 115200 / 10 = 11520 bytes a second, and 11520 / 19 =
// 606.3, rounded down.
constexpr int kLineRate = 606;  // 19-byte frames a second at 115200 baud, 8N1

struct Options {
    int reports = 2000;
    int seconds = 20;
    std::vector<std::string> sections = {"latency", "cpu", "instructions"};
    std::string gateway = GATEWAY_EXECUTABLE;
    std::string keep_callgrind;  // where the process section leaves its callgrind files
    // Only the program's path; each section prints its own flags after it.
    std::string command_line;
};

// The stream's subscriber: when each (tag, x) arrived, and how many messages came.
class Subscriber {
  public:
    // Returns only once the broker has granted the subscription, so a report written afterwards
    // cannot be missed for want of a subscriber. Both callbacks are set before the network thread
    // starts, because that thread may call them at once.
    explicit Subscriber(int port) {
        // The process id keeps the client id apart from that of another run; a broker drops the
        // older of two clients with the same id. `this` comes back to the callbacks as their
        // `self`.
        client_ = mosquitto_new(("stream-load-" + std::to_string(::getpid())).c_str(), true, this);
        mosquitto_message_callback_set(
            client_, [](mosquitto*, void* self, const mosquitto_message* message) {
                static_cast<Subscriber*>(self)->arrived(message);
            });
        mosquitto_subscribe_callback_set(client_, [](mosquitto*, void* self, int, int, const int*) {
            auto* subscriber = static_cast<Subscriber*>(self);
            // Runs on the network thread, so the flag is set under the same mutex the constructor
            // waits with.
            std::lock_guard<std::mutex> lock(subscriber->mutex_);
            subscriber->subscribed_ = true;
            subscriber->changed_.notify_all();
        });
        if (mosquitto_connect(client_, "127.0.0.1", port, 60) != MOSQ_ERR_SUCCESS) {
            throw std::runtime_error("the subscriber cannot connect");
        }
        mosquitto_subscribe(client_, nullptr, (kTopicPrefix + "+").c_str(), 0);
        mosquitto_loop_start(client_);
        std::unique_lock<std::mutex> lock(mutex_);
        // The wait releases the mutex, which lets the callback in. The predicate also covers a
        // grant that came before the wait began.
        if (!changed_.wait_for(lock, 10s, [this] { return subscribed_; })) {
            throw std::runtime_error("the subscriber was not granted its subscription");
        }
    }

    ~Subscriber() {
        // The order matters: the disconnect makes the network loop end, the unforced stop then
        // joins its thread, and only after that may the client and the members its callbacks use
        // go away.
        mosquitto_disconnect(client_);
        mosquitto_loop_stop(client_, false);
        mosquitto_destroy(client_);
    }

    // When the message of `tag` with `x` arrived, waiting up to `patience` for it.
    std::optional<Clock::time_point> waitFor(unsigned tag, unsigned x,
                                             std::chrono::milliseconds patience) {
        // The result is the time stamped on arrival, not the time this thread woke, so the wake-up
        // delay stays out of the figure. A message that came before the call is found at the first
        // look.
        std::unique_lock<std::mutex> lock(mutex_);
        // The tag sits above the low 16 bits and x within them: tag 2 with x 5 gives 2 * 65536 + 5
        // = 131077. An x above 65535 would run into the tag's bits.
        const auto key = tag << 16 | x;
        std::optional<Clock::time_point> at;
        changed_.wait_for(lock, patience, [&] {
            const auto found = arrivals_.find(key);
            if (found != arrivals_.end()) {
                at = found->second;
            }
            return at.has_value();
        });
        // Forgets everything that arrived, not just the message found, so a repeated tag and x
        // cannot match an old arrival. It also means that only one report may be awaited at a
        // time: a second one's message could be thrown away here.
        arrivals_.clear();
        return at;
    }

    long messages() {
        std::lock_guard<std::mutex> lock(mutex_);
        return messages_;
    }

  private:
    // Called on the network thread for each message of the subscription.
    void arrived(const mosquitto_message* message) {
        // Taken before the parsing and the lock, so that neither adds to the measured time.
        const auto now = Clock::now();
        // A broker sets this flag on stored messages it sends because of a new subscription. A
        // live message reaches an existing subscription with the flag cleared, even when it was
        // published as retained.
        if (message->retain) {
            return;  // the state of an earlier run
        }
        // The payload comes with a length and no promised terminating zero; the copy gives strtoul
        // one to stop at.
        const std::string payload(static_cast<const char*>(message->payload),
                                  static_cast<std::size_t>(message->payloadlen));
        unsigned tag = 0;
        unsigned x = 0;
        const auto id_at = payload.find("\"id\":");
        const auto x_at = payload.find("\"x\":");
        if (id_at == std::string::npos || x_at == std::string::npos) {
            return;
        }
        // The 5 and the 4 below are the lengths of the searched keys, so the parsing starts at the
        // digit after the colon. A payload with "id":3 and "x":250 is filed under 3 * 65536 + 250
        // = 196858.
        tag = static_cast<unsigned>(std::strtoul(payload.c_str() + id_at + 5, nullptr, 10));
        x = static_cast<unsigned>(std::strtoul(payload.c_str() + x_at + 4, nullptr, 10));
        std::lock_guard<std::mutex> lock(mutex_);
        ++messages_;
        // A second message with the same tag and x replaces the first one's time.
        arrivals_[tag << 16 | x] = now;
        changed_.notify_all();
    }

    mosquitto* client_ = nullptr;
    // Guards subscribed_, arrivals_ and messages_, which the network thread writes and the main
    // thread reads.
    std::mutex mutex_;
    std::condition_variable changed_;
    bool subscribed_ = false;
    std::map<unsigned, Clock::time_point> arrivals_;
    // Counts live messages that carry both keys; retained ones and others are left out. It is
    // never reset, so callers take differences.
    long messages_ = 0;
};

// stream_floor on a pseudo-terminal of its own.
class FloorProcess {
  public:
    FloorProcess(int broker_port, bool publish) {
        int slave = -1;
        if (::openpty(&master_, &slave, nullptr, nullptr, nullptr) != 0) {
            throw std::runtime_error("openpty failed");
        }
        std::string tty = ::ttyname(slave);
        std::string exe = STREAM_FLOOR_EXECUTABLE;
        std::string port = std::to_string(broker_port);
        std::string prefix = kTopicPrefix;
        std::string mode = publish ? "publish" : "read";
        char* argv[] = {exe.data(), tty.data(), port.data(), prefix.data(), mode.data(), nullptr};
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, "/dev/null", O_WRONLY, 0);
        const int rc = posix_spawn(&pid_, exe.c_str(), &actions, nullptr, argv, environ);
        posix_spawn_file_actions_destroy(&actions);
        ::close(slave);
        if (rc != 0) {
            throw std::runtime_error("cannot start " + exe);
        }
        bench::StartedProcesses::add(pid_);
    }

    ~FloorProcess() {
        ::kill(pid_, SIGTERM);
        int status = 0;
        ::waitpid(pid_, &status, 0);
        bench::StartedProcesses::remove(pid_);
        ::close(master_);
    }

    pid_t pid() const { return pid_; }
    int serial_master() const { return master_; }

  private:
    // The destructor closes this and ends the process below. Target holds the object through a
    // unique_ptr, so moving a Target never duplicates either.
    int master_ = -1;
    pid_t pid_ = -1;
};

// One side under measurement: the gateway (stream on or off) or the floor.
struct Target {
    std::string name;
    // Exactly one of these two is set, by start_gateway or start_floor; the methods below take the
    // floor for granted when there is no gateway.
    std::unique_ptr<GatewayProcess> gateway;
    std::unique_ptr<FloorProcess> floor;

    int serial_master() const {
        return gateway ? gateway->serial_master() : floor->serial_master();
    }
    pid_t pid() const { return gateway ? gateway->pid() : floor->pid(); }
};

Target start_gateway(const Options& options, int port, bool stream, bool filter = false) {
    bench::GatewayOptions gateway;
    gateway.executable = options.gateway;
    gateway.broker_port = port;
    gateway.device_id = kDeviceId;
    gateway.extra_env = {std::string("GATEWAY_STREAM=") + (stream ? "on" : "off"),
                         std::string("GATEWAY_FILTER=") + (filter ? "on" : "off")};
    Target target{stream ? "gateway, stream on" : "gateway, stream off", nullptr, nullptr};
    target.gateway = std::make_unique<GatewayProcess>(gateway);
    return target;
}

Target start_floor(int port, bool publish) {
    Target target{publish ? "floor: select + libmosquitto, every frame published"
                          : "floor: select, frames read and checked only",
                  nullptr, nullptr};
    target.floor = std::make_unique<FloorProcess>(port, publish);
    return target;
}

// The tag is cut to 8 bits and the coordinates to 16. Callers keep x below 65536, or the message
// would come back under another key than the one awaited.
void write_frame(int fd, unsigned tag, unsigned x, unsigned y) {
    const auto frame = test_support::reportFrame(
        static_cast<uint8_t>(tag), static_cast<uint16_t>(x), static_cast<uint16_t>(y));
    // A partial write counts as a failure, since the rest of the frame would be missing from the
    // line.
    if (::write(fd, frame.data(), frame.size()) != static_cast<ssize_t>(frame.size())) {
        throw std::runtime_error("writing a frame to the pseudo-terminal failed");
    }
}

// Reports until the subscriber sees them: the target is connected and streaming.
void warm_up(const Target& target, Subscriber& subscriber) {
    const auto deadline = Clock::now() + 30s;
    for (unsigned k = 0; Clock::now() < deadline; ++k) {
        // x runs from 60000 up while the measurements stay below 50000, so a late warm-up message
        // cannot pass for a measured one. Each try has a new x, and at 200 ms a try the 30 s end
        // long before the thousand values repeat.
        write_frame(target.serial_master(), 1, 60000 + k % 1000, 1);
        if (subscriber.waitFor(1, 60000 + k % 1000, 200ms)) {
            // Longer than the 100 ms interval, so tag 1 is at its leading edge again when the
            // measurement starts with it.
            std::this_thread::sleep_for(300ms);
            return;
        }
    }
    throw std::runtime_error(target.name + ": no stream message within 30 s");
}

double ms(Clock::duration d) {
    return std::chrono::duration<double, std::milli>(d).count();
}

struct LatencyRow {
    std::string name;
    // Lost reports are counted here and have no entry in `ms`, so the percentiles cover only the
    // messages that arrived.
    int lost = 0;
    std::vector<double> ms;
};

LatencyRow measure_latency(const Target& target, Subscriber& subscriber, int reports) {
    LatencyRow row{target.name, 0, {}};
    for (int k = 0; k < reports; ++k) {
        // Report 0 is tag 1 with x 0, and report 20 is tag 1 again with x 20. A tag's turn comes
        // after 20 pauses of 6 ms, at least 120 ms.
        const unsigned tag = static_cast<unsigned>(k % 20 + 1);
        const unsigned x = static_cast<unsigned>(k % 50000);
        write_frame(target.serial_master(), tag, x, 7);
        // Taken once the write has returned, so the time spent in the write itself is not in the
        // figure.
        const auto written = Clock::now();
        const auto arrived = subscriber.waitFor(tag, x, 1s);
        if (arrived) {
            row.ms.push_back(ms(*arrived - written));
        } else {
            ++row.lost;
        }
        // Each tag's next report comes more than an interval (100 ms) after its last message.
        std::this_thread::sleep_for(6ms);
    }
    // percentile() and the maximum, read as the last element, both rely on this order.
    std::sort(row.ms.begin(), row.ms.end());
    return row;
}

double percentile(const std::vector<double>& sorted, double p) {
    if (sorted.empty()) {
        return 0;
    }
    const auto index =
        static_cast<std::size_t>(std::lround(p * static_cast<double>(sorted.size() - 1)));
    return sorted[std::min(index, sorted.size() - 1)];
}

void latency_section(const Options& options) {
    std::printf("\n## Frame to subscriber, the stream's leading edge\n\n");
    std::printf("`%s --sections latency --reports %d`\n\n", options.command_line.c_str(),
                options.reports);
    std::printf("| program | reports | lost | p50 ms | p90 ms | p99 ms | max ms |\n");
    std::printf("|---|---:|---:|---:|---:|---:|---:|\n");
    for (const bool gateway : {false, true}) {
        // A new broker for each program, so the second starts without the retained messages of the
        // first.
        test_support::MosquittoBroker broker({}, {}, false);
        Subscriber subscriber(broker.port());
        Target target = gateway ? start_gateway(options, broker.port(), true)
                                : start_floor(broker.port(), true);
        warm_up(target, subscriber);
        const LatencyRow row = measure_latency(target, subscriber, options.reports);
        std::printf("| %s | %d | %d | %.3f | %.3f | %.3f | %.3f |\n", row.name.c_str(),
                    options.reports, row.lost, percentile(row.ms, 0.5), percentile(row.ms, 0.9),
                    percentile(row.ms, 0.99), row.ms.empty() ? 0.0 : row.ms.back());
        std::fflush(stdout);
    }
}

// The CPU time of every thread of the process so far, in nanoseconds (the scheduler's own
// count, finer than the clock ticks of /proc/<pid>/stat).
long long cpu_ns(pid_t pid) {
    long long total = 0;
    std::error_code ignored;
    const std::filesystem::path tasks = "/proc/" + std::to_string(pid) + "/task";
    // With the error code, a process that is gone yields an empty listing and a total of 0 instead
    // of an exception.
    for (const auto& task : std::filesystem::directory_iterator(tasks, ignored)) {
        std::ifstream in(task.path() / "schedstat");
        long long on_cpu = 0;
        // The first field is the time spent on a CPU. A thread that ends between the listing and
        // the opening fails this read and is skipped.
        if (in >> on_cpu) {
            total += on_cpu;
        }
    }
    return total;
}

long rss_kb(pid_t pid) {
    std::ifstream status("/proc/" + std::to_string(pid) + "/status");
    for (std::string line; std::getline(status, line);) {
        if (line.rfind("VmRSS:", 0) == 0) {
            // Skips the six characters of the label; atol passes over the blanks and stops at the
            // unit, so "VmRSS:    5120 kB" gives 5120. Without such a line the result is -1.
            return std::atol(line.c_str() + 6);
        }
    }
    return -1;
}

// Writes frames at the line's full rate until `until`, 20 tags in turn, each moving.
void line_at_full_rate(int fd, Clock::time_point until, unsigned& k) {
    // 1,000,000,000 / 606 = 1,650,165 ns between frames.
    const auto step = std::chrono::nanoseconds(1'000'000'000 / kLineRate);
    // `next` advances by the step and not from the time of waking, so late wake-ups do not add up:
    // after a delay the overdue frames go out back to back until the schedule is met.
    for (auto next = Clock::now(); next < until; next += step) {
        std::this_thread::sleep_until(next);
        // k = 41 writes tag 2, x 41, y 2. k belongs to the caller, so a second call goes on where
        // the first stopped.
        write_frame(fd, k % 20 + 1, k % 50000, (k / 20) % 50000);
        ++k;
    }
}

void cpu_section(const Options& options) {
    std::printf("\n## The line at its full rate (%d reports/s, 20 tags), %d s\n\n", kLineRate,
                options.seconds);
    std::printf("`%s --sections cpu --seconds %d`\n\n", options.command_line.c_str(),
                options.seconds);
    std::printf(
        "| program | CPU %% of one core | CPU µs per frame | stream messages/s | RSS kB |\n");
    std::printf("|---|---:|---:|---:|---:|\n");
    for (int which = 0; which < 4; ++which) {
        test_support::MosquittoBroker broker({}, {}, false);
        Subscriber subscriber(broker.port());
        Target target = which == 0   ? start_gateway(options, broker.port(), false)
                        : which == 1 ? start_gateway(options, broker.port(), true)
                        : which == 2 ? start_floor(broker.port(), true)
                                     : start_floor(broker.port(), false);
        // Only these two publish stream messages; warm_up would wait its 30 s for the others and
        // throw.
        if (which == 1 || which == 2) {
            warm_up(target, subscriber);
        } else {
            std::this_thread::sleep_for(2s);  // nothing to see: the connection settles
        }
        unsigned k = 0;
        // Two seconds of load before the first reading, so that the change from idle to full rate
        // is outside the measured window.
        line_at_full_rate(target.serial_master(), Clock::now() + 2s, k);
        const long long cpu_before = cpu_ns(target.pid());
        const long messages_before = subscriber.messages();
        const auto started = Clock::now();
        line_at_full_rate(target.serial_master(), started + std::chrono::seconds(options.seconds),
                          k);
        // The elapsed time as measured, since the loop does not end exactly at the requested
        // second.
        const double wall = std::chrono::duration<double>(Clock::now() - started).count();
        const double cpu = static_cast<double>(cpu_ns(target.pid()) - cpu_before) / 1e9;
        const long messages = subscriber.messages() - messages_before;
        // With 0.4 s of CPU in 20 s this prints 2.00 % and 1e6 * 0.02 / 606 = 33.0 µs a frame. The
        // frames are taken from the nominal rate, not counted.
        std::printf("| %s | %.2f | %.1f | %.0f | %ld |\n", target.name.c_str(), 100.0 * cpu / wall,
                    1e6 * cpu / wall / kLineRate, static_cast<double>(messages) / wall,
                    rss_kb(target.pid()));
        std::fflush(stdout);
    }
}

// The instructions callgrind counted in frame_path_count's measured function.
long long counted_instructions(const std::string& mode, int frames) {
    const std::string out = "/tmp/stream-load-callgrind-" + std::to_string(::getpid());
    // Each thread counted apart: the listener's thread alone runs listenerLoop.
    const std::string command = "valgrind --tool=callgrind --callgrind-out-file=" + out +
                                " --separate-threads=yes --collect-atstart=no "
                                "--toggle-collect='*feed_frames*' --toggle-collect='*feed_rules*' "
                                "--toggle-collect='*listenerLoop*' " FRAME_PATH_COUNT_EXECUTABLE
                                " " +
                                mode + " " + std::to_string(frames) + " >/dev/null 2>&1";
    if (std::system(command.c_str()) != 0) {
        throw std::runtime_error("valgrind failed: " + command);
    }
    long long total = 0;
    const std::filesystem::path dir = std::filesystem::path(out).parent_path();
    const std::string stem = std::filesystem::path(out).filename().string();
    for (const auto& entry : std::filesystem::directory_iterator(dir)) {
        if (entry.path().filename().string().rfind(stem, 0) != 0) {
            continue;
        }
        std::ifstream in(entry.path());
        for (std::string line; std::getline(in, line);) {
            if (line.rfind("totals:", 0) == 0) {
                total += std::atoll(line.c_str() + line.find(':') + 1);
            }
        }
        in.close();
        std::filesystem::remove(entry.path());
    }
    return total;
}

void instructions_section(const Options& options) {
    std::printf("\n## Instructions (callgrind)\n\n");
    std::printf("`%s --sections instructions`\n\n", options.command_line.c_str());
    std::printf("| what | instructions each |\n|---|---:|\n");
    constexpr int kFew = 2000;
    constexpr int kMany = 22000;
    const std::pair<const char*, const char*> modes[] = {
        {"off", "report frame on the listener's thread, stream off"},
        {"on", "report frame on the listener's thread, stream on"},
        {"rules", "stream message: rules and payload (publishing thread, without the library)"},
        {"line",
         "report frame, the listener's whole path (poll, read, echo check, reassembly, "
         "store), stream off"},
    };
    for (const auto& [mode, what] : modes) {
        // The difference of two runs leaves out what does not grow with the frames.
        const long long few = counted_instructions(mode, kFew);
        const long long many = counted_instructions(mode, kMany);
        std::printf("| %s | %.0f |\n", what,
                    static_cast<double>(many - few) / static_cast<double>(kMany - kFew));
        std::fflush(stdout);
    }
}

// The whole gateway under callgrind for `seconds` after a start-up pause, the line at its full
// rate or silent: every instruction of every thread (the main loop, the library's threads, the
// output writer), so that what does not depend on the frames cancels out between two runs.
struct ProcessCount {
    long long instructions = -1;
    unsigned frames = 0;
    long messages = 0;
};

ProcessCount count_process(const Options& options, bool stream, bool filter, bool frames,
                           int seconds) {
    const std::filesystem::path dir = std::filesystem::temp_directory_path() /
                                      ("stream-load-process-" + std::to_string(::getpid()));
    std::filesystem::create_directories(dir);
    const std::filesystem::path out = dir / "callgrind.out";
    const std::filesystem::path wrapper = dir / "gateway-under-callgrind";
    {
        std::ofstream script(wrapper);
        script << "#!/bin/sh\nexec valgrind --tool=callgrind --callgrind-out-file=" << out.string()
               << " " << options.gateway << " \"$@\" 2>>" << (dir / "valgrind.log").string()
               << "\n";
    }
    std::filesystem::permissions(wrapper, std::filesystem::perms::owner_all);
    ProcessCount count;
    {
        test_support::MosquittoBroker broker({}, {}, false);
        Subscriber subscriber(broker.port());
        Options wrapped = options;
        wrapped.gateway = wrapper.string();
        Target target = start_gateway(wrapped, broker.port(), stream, filter);
        std::this_thread::sleep_for(15s);  // valgrind's start and the connection
        const long messages_before = subscriber.messages();
        if (frames) {
            line_at_full_rate(target.serial_master(), Clock::now() + std::chrono::seconds(seconds),
                              count.frames);
        } else {
            std::this_thread::sleep_for(std::chrono::seconds(seconds));
        }
        std::this_thread::sleep_for(1s);
        count.messages = subscriber.messages() - messages_before;
        target.gateway->signal(SIGINT);
        target.gateway->wait_exit(60s);
    }
    std::ifstream in(out);
    for (std::string line; std::getline(in, line);) {
        if (line.rfind("totals:", 0) == 0 || line.rfind("summary:", 0) == 0) {
            count.instructions = std::atoll(line.c_str() + line.find(':') + 1);
        }
    }
    std::error_code ignored;
    if (!options.keep_callgrind.empty()) {
        // For callgrind_annotate: where the instructions of each function went.
        const std::filesystem::path kept = std::filesystem::path(options.keep_callgrind) /
                                           (std::string("stream-") + (stream ? "on" : "off") +
                                            (frames ? "-full" : "-silent") + ".callgrind");
        std::filesystem::create_directories(kept.parent_path(), ignored);
        std::filesystem::copy_file(out, kept, std::filesystem::copy_options::overwrite_existing,
                                   ignored);
    }
    std::filesystem::remove_all(dir, ignored);
    return count;
}

void process_section(const Options& options) {
    std::printf("\n## Whole-process instructions (callgrind, the real gateway)\n\n");
    std::printf("`%s --sections process --seconds %d --gateway %s`\n\n",
                options.command_line.c_str(), options.seconds, options.gateway.c_str());
    std::printf("| stream | line | instructions | frames | stream messages |\n");
    std::printf("|---|---|---:|---:|---:|\n");
    // 0: stream off, 1: on, 2: on with the filter.
    const char* const kModes[] = {"off", "on", "on, filter"};
    ProcessCount counts[3][2];
    for (int mode = 0; mode < 3; ++mode) {
        for (const bool frames : {false, true}) {
            const ProcessCount c =
                count_process(options, mode > 0, mode == 2, frames, options.seconds);
            counts[mode][frames] = c;
            std::printf("| %s | %s | %lld | %u | %ld |\n", kModes[mode],
                        frames ? "full rate" : "silent", c.instructions, c.frames, c.messages);
            std::fflush(stdout);
        }
    }
    const auto per_frame = [&counts](int mode) {
        return static_cast<double>(counts[mode][1].instructions - counts[mode][0].instructions) /
               counts[mode][1].frames;
    };
    std::printf("\n| figure | instructions |\n|---|---:|\n");
    std::printf("| per report frame, stream off | %.0f |\n", per_frame(0));
    std::printf("| per report frame, stream on | %.0f |\n", per_frame(1));
    std::printf("| per report frame, stream on with the filter | %.0f (%+.1f %% over on) |\n",
                per_frame(2), 100 * (per_frame(2) / per_frame(1) - 1));
    const ProcessCount& on = counts[1][1];
    if (on.messages > 0) {
        // What the stream adds to the same frames, per message it published.
        const double added = static_cast<double>(on.instructions - counts[1][0].instructions) -
                             per_frame(0) * on.frames;
        std::printf(
            "| per stream message (what the stream adds to the frames, per message) | %.0f |\n",
            added / static_cast<double>(on.messages));
    }
    std::fflush(stdout);
}

// The MQTT library alone (paho_publish_floor) under callgrind, every thread, publishing `count`
// stream messages one every 2 ms in `mode`.
long long floor_instructions(const std::string& mode, int count) {
    test_support::MosquittoBroker broker({}, {}, false);
    const std::string out = "/tmp/stream-load-floor-" + std::to_string(::getpid());
    const std::string command = "valgrind --tool=callgrind --callgrind-out-file=" + out +
                                " " PAHO_PUBLISH_FLOOR_EXECUTABLE " " +
                                std::to_string(broker.port()) + " " + mode + " " +
                                std::to_string(count) + " >/dev/null 2>&1";
    if (std::system(command.c_str()) != 0) {
        throw std::runtime_error("valgrind failed: " + command);
    }
    long long total = -1;
    std::ifstream in(out);
    for (std::string line; std::getline(in, line);) {
        if (line.rfind("totals:", 0) == 0 || line.rfind("summary:", 0) == 0) {
            total = std::atoll(line.c_str() + line.find(':') + 1);
        }
    }
    in.close();
    std::filesystem::remove(out);
    return total;
}

void floor_section(const Options& options) {
    std::printf("\n## The MQTT library's floor per stream message (callgrind, every thread)\n\n");
    std::printf("`%s --sections floor`\n\n", options.command_line.c_str());
    std::printf("| publishing through | instructions per message |\n|---|---:|\n");
    constexpr int kFew = 500;
    constexpr int kMany = 2500;
    const std::pair<const char*, const char*> modes[] = {
        {"cpp-expiry", "the C++ client as the gateway calls it (a message and its expiry each)"},
        {"cpp", "the C++ client, no properties"},
        {"c", "the C client, no callback, no token"},
    };
    // The library's threads wake on their own while the client waits between messages: an
    // idle client's growth over the same time is taken off.
    const long long idle = floor_instructions("idle", kMany) - floor_instructions("idle", kFew);
    for (const auto& [mode, what] : modes) {
        const long long few = floor_instructions(mode, kFew);
        const long long many = floor_instructions(mode, kMany);
        std::printf("| %s | %.0f |\n", what,
                    static_cast<double>(many - few - idle) / static_cast<double>(kMany - kFew));
        std::fflush(stdout);
    }
    std::printf("| (an idle client over the same time, taken off the above) | %.0f |\n",
                static_cast<double>(idle) / static_cast<double>(kMany - kFew));
}

std::vector<std::string> split(const std::string& text) {
    std::vector<std::string> parts;
    std::istringstream in(text);
    // An empty text gives no parts and a comma at the end adds none, but "latency,,cpu" gives an
    // empty part in the middle, which main refuses as an unknown section.
    for (std::string part; std::getline(in, part, ',');) {
        parts.push_back(part);
    }
    return parts;
}

}  // namespace

int main(int argc, char* argv[]) {
    Options options;
    options.command_line = argv[0];
    for (int k = 1; k < argc; ++k) {
        const std::string arg = argv[k];
        const bool has_value = k + 1 < argc;
        if (arg == "--reports" && has_value) {
            options.reports = std::max(1, std::atoi(argv[++k]));
        } else if (arg == "--seconds" && has_value) {
            options.seconds = std::max(1, std::atoi(argv[++k]));
        } else if (arg == "--sections" && has_value) {
            options.sections = split(argv[++k]);
        } else if (arg == "--gateway" && has_value) {
            options.gateway = argv[++k];
        } else if (arg == "--keep-callgrind" && has_value) {
            options.keep_callgrind = argv[++k];
        } else {
            std::cerr << "usage: stream_load [--reports N] [--seconds S] "
                         "[--sections latency,cpu,instructions] [--gateway PATH] "
                         "[--keep-callgrind DIR]\n";
            return 2;
        }
    }
    ::signal(SIGPIPE, SIG_IGN);
    mosquitto_lib_init();
    try {
        for (const std::string& section : options.sections) {
            if (section == "latency") {
                latency_section(options);
            } else if (section == "cpu") {
                cpu_section(options);
            } else if (section == "instructions") {
                instructions_section(options);
            } else if (section == "process") {
                process_section(options);
            } else if (section == "floor") {
                floor_section(options);
            } else {
                std::cerr << "stream_load: no section " << section << "\n";
                return 2;
            }
        }
    } catch (const std::exception& e) {
        std::cerr << "stream_load: " << e.what() << "\n";
        return 1;
    }
    mosquitto_lib_cleanup();
    return 0;
}
