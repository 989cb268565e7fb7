// Abuse load against the real gateway: what one large or odd message, a flood of binds, an
// overload of requests and a burst of reboot commands cost it, and what another application
// notices meanwhile. Starts its own mosquitto on loopback and the gateway on a pseudo-terminal
// (a fresh gateway for each case), and prints one table per scenario with the command line that
// reproduces it.
//
// Usage: abuse_load [--gateway PATH] [--scenarios payloads,churn,overload,reboot] [options]
//        abuse_load --help

#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iostream>
#include <map>
#include <memory>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "abuse_load.h"
#include "abuse_payloads.h"
#include "gateway_process.h"
#include "mosquitto_broker.h"
#include "raw_publisher.h"

namespace {

using namespace std::chrono_literals;
using bench::AppClient;
using bench::Clock;
using bench::Delays;
using bench::GatewayProcess;
using bench::OutputLog;
using bench::Probe;
using bench::Shape;

constexpr int kBuffered = 2000000;  // the load side must never be the one that drops

// The gateway's line for a publish the library refused, one per publish ("No more messages can
// be buffered") or one counting them.
const char kRefusedPublishLine[] = "发布消息时发生异常";
// The subscription worker's line for each change it applies.
const char kWorkerLine[] = "工作线程";

// Defaults for a run without arguments. The setters in main overwrite single fields, and each
// scenario receives the whole object by const reference, so one scenario cannot change what the
// next one sees.
struct Options {
    std::string gateway = GATEWAY_EXECUTABLE;
    std::vector<std::string> scenarios = {"payloads", "churn", "overload", "reboot"};
    // payloads
    std::vector<std::string> targets = {"command", "app"};
    std::vector<std::string> sizes = {"65535", "65536", "65537", "10Mi", "200Mi"};
    std::vector<std::string> shapes = {"objects", "zeros", "string", "open-string"};
    std::vector<std::string> nested_sizes = {"65536"};
    // Seconds after "done" at which the last memory reading is taken. The window in which the
    // other application's delays are judged ends one second earlier.
    double after_s = 10;
    int probe_ms = 50;
    // churn
    int churn_rate = 50000;
    double churn_s = 10;
    // Upper bound in seconds on waiting for the worker's lines to stop after the flood. Two quiet
    // seconds end the wait earlier.
    double drain_wait_s = 60;
    // overload
    int overload_rate = 50000;
    double overload_s = 30;
    double overload_freeze_s = 0;  // the broker frozen for this long halfway through
    // reboot
    int reboots = 100;
    // Written into the stub script as its sleep time, so it sets how long one reboot command keeps
    // its sudo call open.
    double sudo_s = 2;
    double reboot_watch_s = 6;
    // How long the gateway may take to exit after SIGINT before it is killed and the table says
    // so.
    double stop_patience_s = 30;
    // the guard
    long rss_limit_mb = 8192;
    // Both guard limits are given in MB here. Rig multiplies them by 1024, because the sampler is
    // handed KB.
    long available_floor_mb = 4096;
    std::string max_message_bytes;  // GATEWAY_MAX_MESSAGE_BYTES for the gateway; empty: unset
    bool bindings_file = false;     // GATEWAY_BINDINGS_FILE set, as the package's unit does
    std::string mqtt_version;       // GATEWAY_MQTT_VERSION for the gateway; empty: unset (auto)
};

// Counterpart of split, used to print lists back into the reproduce line: {"command", "app"}
// becomes "command,app". The comma goes in front of an item once there is text before it, so none
// trails.
std::string joined(const std::vector<std::string>& items) {
    std::string text;
    for (const auto& item : items) {
        text += (text.empty() ? "" : ",") + item;
    }
    return text;
}

// Empty pieces are dropped: "a,,b" gives a and b, and an empty text gives an empty list.
std::vector<std::string> split(const std::string& text) {
    std::vector<std::string> items;
    std::stringstream in(text);
    for (std::string item; std::getline(in, item, ',');) {
        if (!item.empty()) {
            items.push_back(item);
        }
    }
    return items;
}

// The format must take exactly one double. Text beyond 63 characters is cut off by snprintf rather
// than written past the buffer.
std::string fmt(const char* format, double value) {
    char text[64];
    std::snprintf(text, sizeof text, format, value);
    return text;
}

// Takes KB. A negative value stands for a reading that could not be had and prints as a dash,
// while 2048 prints as "2.0 MB".
std::string mb(long kb) {
    return kb < 0 ? "–" : fmt("%.1f MB", static_cast<double>(kb) / 1024.0);
}

// Switches units at ten seconds to keep long delays readable: 9500 prints as "9500.0 ms", 12000 as
// "12.0 s".
std::string ms(double value) {
    return value >= 10000 ? fmt("%.1f s", value / 1000) : fmt("%.1f ms", value);
}

std::string seconds_since(Clock::time_point from, Clock::time_point to) {
    return fmt("%.1f s", std::chrono::duration<double>(to - from).count());
}

void sleep_until(Clock::time_point t) {
    std::this_thread::sleep_until(t);
}

// The cast back to the clock's own tick keeps sums such as f.end + secs(1.5) a Clock::time_point.
// With a floating-point duration the sum would be another type, which std::max would not accept
// next to Clock::now().
Clock::duration secs(double s) {
    return std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(s));
}

// A line of a table in the kind that reads in a terminal and as Markdown.
void row(const std::vector<std::string>& cells) {
    std::string line = "|";
    for (const auto& cell : cells) {
        line += " " + cell + " |";
    }
    std::printf("%s\n", line.c_str());
    // Flushed per row because a case can run for minutes: a redirected table then grows as the
    // cases finish, and a row is not lost if the tool ends early.
    std::fflush(stdout);
}

// Prints the titles and the Markdown separator. The first text_columns columns are left-aligned
// and the rest right-aligned for numbers: with 2, "topic" and "shape" are left-aligned and "bytes"
// is the first right-aligned one.
void header(const std::vector<std::string>& cells, std::size_t text_columns = 1) {
    row(cells);
    std::string line = "|";
    for (std::size_t k = 0; k < cells.size(); ++k) {
        line += k < text_columns ? "---|" : "---:|";
    }
    std::printf("%s\n", line.c_str());
}

// One constant for both directions: Clients builds the answer topic from it and Rig the command
// topic, so they must not come to differ.
const char kDeviceId[] = "abuse-gw";

// The tool's clients of one broker, made once (the library takes about two seconds to connect
// each client after the first of a process). The application takes the gateway's answers and
// the $SYS counters; the sender sends the load and the commands.
struct Clients {
    // The answer topic is subscribed before the first Rig exists, so one subscription serves each
    // gateway that is run against this broker.
    explicit Clients(const test_support::MosquittoBroker& broker)
        : app(broker.uri(), "abuse-app", kBuffered),
          sender(broker.port(), "abuse-sender-" + std::to_string(::getpid())) {
        app.subscribe(std::string("positioning/") + kDeviceId);
    }

    AppClient app;
    bench::RawPublisher sender;
};

// The broker's count of messages it dropped (a client that does not read in time), and the
// count of subscriptions of all clients.
const char kSysDropped[] = "$SYS/broker/publish/messages/dropped";
const char kSysSubscriptions[] = "$SYS/broker/subscriptions/count";

// The line the gateway prints for each bind it has stored, naming the application topic.
const char kBoundLine[] = "准备动态订阅主题: app2dev/";

// The gateway with everything it is measured by: its output, its memory, the tool's clients, a
// stub sudo that sleeps and records each call. One gateway at a time: they share the device
// identifier, and so the answer topic.
class Rig {
  public:
    // Constructing a Rig starts a gateway against the running broker. Its output goes through
    // output_, which keeps the refused-publish and reboot lines, tracks the worker's lines, and
    // hands lines to note_bind for the churn's bookkeeping.
    Rig(const Options& options, test_support::MosquittoBroker& broker, Clients& clients)
        : options_(options),
          number_(++started_),
          device_id_(kDeviceId),
          stub_dir_{make_stub_dir()},
          output_({kRefusedPublishLine, "重启"}, {kWorkerLine},
                  [this](const std::string& line) { note_bind(line); }),
          gateway_(bench::GatewayOptions{options.gateway, broker.port(), device_id_, gateway_env(),
                                         stub_dir_.path.string(), &output_}),
          memory_(gateway_, options.rss_limit_mb * 1024, options.available_floor_mb * 1024),
          app_(clients.app),
          sender_(clients.sender) {
        // The application client outlives the Rig, so what it recorded for an earlier gateway has
        // to go before this one's answers are counted.
        app_.reset();
    }

    const std::string& device_id() const { return device_id_; }
    std::string command_topic() const { return "ser2dev/" + device_id_; }
    GatewayProcess& gateway() { return gateway_; }
    OutputLog& output() { return output_; }
    bench::MemorySampler& memory() { return memory_; }
    AppClient& app() { return app_; }
    bench::RawPublisher& sender() { return sender_; }

    // The application topic (without app2dev/) of the last bind of the tag the gateway stored,
    // from its lines; for the dev_ids the churn makes, churn-<tag>-<number>.
    std::string last_stored_churn_bind(int tag) {
        // Locked because note_bind changes the map from the output callback while a scenario reads
        // it. An empty result means no bind of that tag was seen.
        std::lock_guard<std::mutex> lock(binds_mutex_);
        const auto found = stored_binds_.find(tag);
        return found == stored_binds_.end() ? "" : found->second;
    }

    // Counts stored churn binds, repeats of a tag included, so it can run far beyond the number of
    // entries in stored_binds_.
    long stored_churn_binds() {
        std::lock_guard<std::mutex> lock(binds_mutex_);
        return stored_count_;
    }

    // Binds the tag to app2dev/<dev_id> (the command topic is subscribed shortly after the
    // gateway connects: sent until the answer comes), then asks on the application topic until
    // it is answered (the subscription has reached the broker).
    bool bind(const std::string& dev_id, int tag, std::chrono::seconds patience = 20s) {
        // The tag is watched before the first command goes out, since both loops below depend on
        // its answer count. They also share one deadline: time spent on the bind is taken from the
        // time left for the check.
        app_.watch(tag);
        const auto deadline = Clock::now() + patience;
        bool bound = false;
        while (!bound && Clock::now() < deadline && gateway_.running()) {
            // Read before publishing, so that an answer arriving at once still counts as new.
            const long before = app_.answers(tag);
            sender_.publish(command_topic(), bench::bind_command(dev_id, tag));
            sender_.flush();
            // After 300 ms without an answer the loop sends the same bind again. Several copies
            // may therefore be answered, which is why callers note how many answers came before
            // their own measurement.
            bound = app_.wait_beyond(tag, before, 300ms);
        }
        // The bind's answer alone does not prove that the application topic is live. Only an
        // answer to a request sent on that topic does, so requests are repeated every 200 ms until
        // one comes.
        while (bound && Clock::now() < deadline && gateway_.running()) {
            const long before = app_.answers(tag);
            app_.send("app2dev/" + dev_id, bench::kPositionRequest);
            if (app_.wait_beyond(tag, before, 200ms)) {
                std::this_thread::sleep_for(100ms);  // stragglers of the retries
                return true;
            }
        }
        // Reached when the patience ran out or the gateway ended, in either loop. Callers then
        // print state() instead of measuring.
        return false;
    }

    // The lines on standard output (the stub sudo's records): "start <t>" and "end <t>".
    std::vector<std::string> sudo_records() const {
        // The file appears with the first sudo call. Until then the stream fails to open and the
        // list stays empty, which sudo_runs counts as no runs.
        std::ifstream in(stub_dir_.path / "sudo.log");
        std::vector<std::string> lines;
        for (std::string line; std::getline(in, line);) {
            lines.push_back(line);
        }
        return lines;
    }

    // How the gateway ended, or that it runs.
    std::string state() {
        // The guard's own note comes first: a gateway it killed would otherwise show up only as a
        // process ended by a signal, without the reason.
        std::string killed = memory_.killed();
        if (!killed.empty()) {
            return killed;
        }
        return gateway_.running() ? "running"
                                  : bench::describe_wait_status(gateway_.wait_exit(0ms));
    }

  private:
    // Runs for lines of the gateway's output and picks out the binds made by the churn. A line
    // ending in "app2dev/churn-7-1203" leaves "churn-7-1203", while a bind such as abuse-probe is
    // passed over.
    void note_bind(const std::string& line) {
        const std::size_t at = line.find(kBoundLine);
        if (at == std::string::npos) {
            return;
        }
        const std::string dev_id = line.substr(at + std::strlen(kBoundLine));
        if (dev_id.rfind("churn-", 0) != 0) {
            return;
        }
        // Skips the six characters of "churn-". atoi then stops at the next dash, so "7-1203"
        // gives tag 7.
        const int tag = std::atoi(dev_id.c_str() + 6);
        std::lock_guard<std::mutex> lock(binds_mutex_);
        // A later line for the same tag replaces the earlier one, so the map ends with the bind
        // stored last, in the order of the output.
        stored_binds_[tag] = dev_id;
        ++stored_count_;
    }

    std::vector<std::string> gateway_env() const {
        // The client identifier differs for each gateway and each run of the tool. A broker
        // disconnects a client when another connects under the same identifier, so a fixed one
        // could set two of them against each other.
        std::vector<std::string> env = {"GATEWAY_MQTT_CLIENT_ID=abuse-gw-" +
                                        std::to_string(::getpid()) + "-" + std::to_string(number_)};
        // An empty option adds no variable at all, which leaves the gateway on its own default.
        // Setting the variable to an empty text would be a different case.
        if (!options_.max_message_bytes.empty()) {
            env.push_back("GATEWAY_MAX_MESSAGE_BYTES=" + options_.max_message_bytes);
        }
        if (options_.bindings_file) {
            // The file lies in this Rig's own directory, so a case cannot start with the bindings
            // of the one before, and it is removed together with the stub.
            env.push_back("GATEWAY_BINDINGS_FILE=" + (stub_dir_.path / "bindings.json").string());
        }
        if (!options_.mqtt_version.empty()) {
            env.push_back("GATEWAY_MQTT_VERSION=" + options_.mqtt_version);
        }
        return env;
    }

    // Removed after the gateway has gone (members go in the reverse order).
    struct OwnDirectory {
        // Filled in place by the braces in Rig's constructor. Copying an OwnDirectory would be a
        // mistake, because the first copy destroyed removes the directory under the other.
        std::filesystem::path path;
        ~OwnDirectory() {
            std::error_code ignored;
            // The overload with an error code is used so that a failed removal is not thrown out
            // of a destructor, which would end the process.
            std::filesystem::remove_all(path, ignored);
        }
    };

    // Makes a directory named after the process and the Rig's number and puts the stub sudo into
    // it. It reads number_ and options_, so both must be initialised before stub_dir_.
    std::filesystem::path make_stub_dir() const {
        auto dir = std::filesystem::temp_directory_path() /
                   ("abuse-load-" + std::to_string(::getpid()) + "-" + std::to_string(number_));
        std::filesystem::create_directories(dir);
        const auto sudo = dir / "sudo";
        // The stub appends a start line with the time and its arguments, sleeps, then appends an
        // end line. Appending lets overlapping calls share one log. The temporary stream closes at
        // the end of this statement, so the script is complete before it is made executable.
        std::ofstream(sudo) << "#!/bin/sh\n"
                            << "echo \"start $(date +%s.%N) $*\" >> '"
                            << (dir / "sudo.log").string() << "'\nsleep " << options_.sudo_s << "\n"
                            << "echo \"end $(date +%s.%N)\" >> '" << (dir / "sudo.log").string()
                            << "'\n";
        // Without the execute permission the script could not be started as a command.
        std::filesystem::permissions(sudo, std::filesystem::perms::owner_all);
        return dir;
    }

    // Counts the Rigs of the whole process rather than of one scenario, so directory names and
    // client identifiers do not repeat between scenarios.
    static inline int started_ = 0;
    // Only a reference is kept: the Options object must outlive the Rig, as the one in main does.
    const Options& options_;
    const int number_;
    const std::string device_id_;
    const OwnDirectory stub_dir_;
    std::mutex binds_mutex_;
    std::map<int, std::string> stored_binds_;
    long stored_count_ = 0;
    // Order matters from here up and down. The callback uses the mutex, map and count above, and
    // the gateway below holds a pointer to this log. Members are destroyed in reverse, so the
    // gateway goes before the log and the log before what its callback touches.
    OutputLog output_;
    GatewayProcess gateway_;
    bench::MemorySampler memory_;
    AppClient& app_;
    bench::RawPublisher& sender_;
};

// Builds the command line printed above a table. The scenario passes its own options, and the
// gateway settings common to all scenarios are added only where they differ from the default.
std::string reproduce(const Options& options, const std::string& scenario,
                      const std::string& own_options) {
    std::string line = "bench/abuse_load --gateway " + options.gateway + " --scenarios " + scenario;
    if (!own_options.empty()) {
        line += " " + own_options;
    }
    if (!options.max_message_bytes.empty()) {
        line += " --max-message-bytes " + options.max_message_bytes;
    }
    if (options.bindings_file) {
        line += " --bindings-file on";
    }
    if (!options.mqtt_version.empty()) {
        line += " --mqtt-version " + options.mqtt_version;
    }
    return line;
}

// Open loop: `make(k)` published at fixed times, what is due written out together; the rate
// reached is the count over the time until the last one was written out (the broker reads
// slower than that when it cannot keep up).
struct Flood {
    // Messages handed to the sender, not messages the broker or the gateway took.
    long sent = 0;
    double seconds = 0;
    Clock::time_point start;
    Clock::time_point end;
};

// At 50000 per second for 10 s this makes 500000 messages, 20 microseconds apart. When the loop
// falls behind, it publishes without pausing until it has caught up, so a slow stretch is followed
// by a burst and the total stays the same.
Flood flood(bench::RawPublisher& sender, int rate, double seconds,
            const std::function<std::pair<std::string, std::string>(long)>& make) {
    Flood result;
    // The fraction is cut off: a rate of 3 for 0.5 s sends one message.
    const long count = static_cast<long>(rate * seconds);
    result.start = Clock::now();
    const auto step = std::chrono::duration<double>(1.0 / rate);
    for (long k = 0; k < count; ++k) {
        // Each due time is worked out from the start and k, not from the message before, so delays
        // in the loop do not add up.
        const auto due = result.start + std::chrono::duration_cast<Clock::duration>(step * k);
        // Flushing happens only when the next message is not yet due. Messages already overdue are
        // gathered and written out together, which is what makes high rates reachable.
        if (Clock::now() < due) {
            sender.flush();
            while (Clock::now() < due) {
                // Sleeps only while more than 200 microseconds remain and spins for the rest,
                // because a sleep can last longer than asked and would overshoot the due time.
                if (due - Clock::now() > 200us) {
                    std::this_thread::sleep_for(100us);
                }
            }
        }
        // Called once per message, in rising k and on this thread. The churn relies on that order
        // to know which bind of a tag was sent last.
        const auto [topic, payload] = make(k);
        sender.publish(topic, payload);
    }
    sender.flush();
    result.end = Clock::now();
    result.sent = count;
    result.seconds = std::chrono::duration<double>(result.end - result.start).count();
    return result;
}

// The gateway's error lines since the mark, as stems with counts.
void error_line_rows(OutputLog& output) {
    for (const auto& [stem, count] : output.stems()) {
        // Only stderr stems are shown. The prefix is five characters long, the number cut off on
        // the next line.
        if (stem.rfind("err: ", 0) == 0) {
            row({"stderr: " + stem.substr(5), std::to_string(count)});
        }
    }
}

// ---- 1. large and odd payloads ----

struct PayloadCase {
    std::string target;  // command or app
    Shape shape;
    std::size_t bytes;
};

// Runs one case in three stretches: a quiet probe as the baseline, the message with the wait for
// recovery, and memory readings afterwards. The probe runs through all of them on a tag of its
// own, so it shows what an uninvolved application notices.
void payload_case(const Options& options, test_support::MosquittoBroker& broker, Clients& clients,
                  const PayloadCase& c) {
    constexpr int kBigTag = 1;
    constexpr int kProbeTag = 2;
    Rig rig(options, broker, clients);
    // The large message goes to an application topic only after that topic is bound, and the
    // binding is checked with small messages. If the first bind fails, the second is not tried.
    const bool ready =
        (c.target != "app" || rig.bind("abuse-big", kBigTag)) && rig.bind("abuse-probe", kProbeTag);
    const std::string topic = c.target == "app" ? "app2dev/abuse-big" : rig.command_topic();
    std::string payload = bench::make_payload(c.shape, c.bytes);
    const std::vector<std::string> lead = {c.target == "app" ? "app2dev/<bound>" : "ser2dev/<id>",
                                           bench::shape_sample(c.shape), std::to_string(c.bytes)};
    if (!ready) {
        std::vector<std::string> cells = lead;
        cells.push_back("gateway not ready: " + rig.state());
        row(cells);
        return;
    }
    // The binding itself left answers on the probe's tag. Their number is passed to
    // answered_in_order so that counting begins with the probe's own requests.
    const std::size_t earlier_answers = rig.app().arrivals(kProbeTag).size();
    Probe probe(rig.app(), "app2dev/abuse-probe", std::chrono::milliseconds(options.probe_ms));
    const auto probe_start = Clock::now();
    // At the default of 50 ms this gives about twelve requests, the baseline for the "worst
    // before" column.
    std::this_thread::sleep_for(600ms);
    const long rss_before = rig.gateway().rss_kb();
    // Both marks are set right before the message, so the peak samples, the longest line and the
    // stderr count leave out start-up and binding.
    rig.memory().mark();
    rig.output().mark();
    // Taken before the publish, so the "done" column includes the time to write the message out,
    // which matters at 200 MiB.
    const auto t0 = Clock::now();
    rig.sender().publish(topic, payload);
    rig.sender().flush();
    const auto t1 = Clock::now();
    // Taken once a request sent after the message is answered (or the gateway is gone). The
    // answers are counted in order: an earlier request's answer held up behind the message
    // must not pass for it.
    auto done = t1;
    std::string done_note;
    const auto settle = t1 + 250ms;
    for (;;) {
        // The time used for "done" is the one returned for the answer, not the moment this loop
        // notices it, so polling every 20 ms does not add to the result.
        const auto answered = bench::answered_in_order(probe.sent(), rig.app().arrivals(kProbeTag),
                                                       earlier_answers, settle);
        if (answered) {
            done = *answered;
            break;
        }
        // Two ways out without an answer: the gateway has ended, or 300 s have passed. "done" is
        // then the time of giving up, and the readings below are taken relative to it.
        if (!rig.gateway().running() || Clock::now() - t1 > 300s) {
            done = Clock::now();
            // Only a gateway still running gets the note. One that has ended is described by
            // state() in the last column.
            done_note = rig.gateway().running() ? " (answers lost)" : "";
            break;
        }
        std::this_thread::sleep_for(20ms);
    }
    sleep_until(done + 3s);
    const long rss_3 = rig.gateway().rss_kb();
    // With an --after below 3 this time has already passed and the call returns at once, so the
    // second reading then follows directly on the 3 s one.
    sleep_until(done + secs(options.after_s));
    const long rss_after = rig.gateway().rss_kb();
    // The kernel's high-water mark catches a spike that falls between two samples, so the larger
    // of the two values is reported.
    const long peak = std::max(rig.memory().peak_kb(), rig.gateway().peak_rss_kb());
    probe.stop();
    // The window closes a second before the probe stops, to give the last counted requests time
    // for their answers: with --after 10 it ends 9 s after "done". For values below 1 the max
    // keeps it from ending before "done".
    const Delays delays = bench::delays_between(probe.sent(), rig.app().arrivals(kProbeTag), t0,
                                                done + secs(std::max(0.0, options.after_s - 1)));
    const Delays quiet =
        bench::delays_between(probe.sent(), rig.app().arrivals(kProbeTag), probe_start, t0);
    // The length comes with the stream it was found on, where zero is stdout and anything else
    // stderr. A length of 0 is printed without a stream.
    const auto [longest, stream] = rig.output().longest_since_mark();
    std::vector<std::string> cells = lead;
    cells.insert(
        cells.end(),
        {mb(rss_before), mb(peak), mb(rss_3), mb(rss_after),
         std::to_string(longest) + (longest ? (stream ? " (err)" : " (out)") : ""),
         std::to_string(rig.output().lines_since_mark(1)), seconds_since(t0, done) + done_note,
         ms(quiet.worst_ms), ms(delays.worst_ms),
         std::to_string(delays.unanswered) + "/" + std::to_string(delays.requests), rig.state()});
    row(cells);
}

// Builds the full list first and then runs it in order. The defaults give five sizes by four
// shapes plus one nested case, so 21 per target and 42 in all.
void payloads(const Options& options) {
    std::vector<PayloadCase> cases;
    for (const auto& target : options.targets) {
        for (const auto& size : options.sizes) {
            for (const auto& name : options.shapes) {
                // Dereferenced without a check because main has already refused shapes that
                // parse_shape does not know. A new caller has to check them as well.
                cases.push_back({target, *bench::parse_shape(name), bench::parse_size(size)});
            }
        }
        // The nested shape takes its sizes from its own list and is added whatever --shapes says.
        // An empty list leaves it out.
        for (const auto& size : options.nested_sizes) {
            cases.push_back({target, Shape::nested, bench::parse_size(size)});
        }
    }
    std::printf(
        "\n## Large and odd payloads\n\nreproduce: %s\n\n",
        reproduce(options, "payloads",
                  "--targets " + joined(options.targets) + " --sizes " + joined(options.sizes) +
                      " --shapes " + joined(options.shapes) + " --nested-sizes " +
                      (options.nested_sizes.empty() ? "none" : joined(options.nested_sizes)) +
                      " --after " + fmt("%g", options.after_s) + " --probe-ms " +
                      std::to_string(options.probe_ms))
            .c_str());
    std::printf(
        "One message per case, a fresh gateway each. RSS: before, peak (VmHWM and 50 ms "
        "samples), 3 s and %g s after the gateway answers again (\"done\": a request sent 250 ms "
        "after the message was written out is answered). Longest line: the longest line on "
        "stdout/stderr from the message on. Other app: another application bound to another "
        "tag asks every %d ms; its worst answer delay in the 0.6 s before the message (the "
        "floor of the set-up), then its worst delay and unanswered requests from the message "
        "until %g s after done.\n\n",
        options.after_s, options.probe_ms, std::max(0.0, options.after_s - 1));
    header({"topic", "shape", "bytes", "RSS before", "peak", "+3 s", fmt("+%g s", options.after_s),
            "longest line (B)", "stderr lines", "done", "other app worst before", "other app worst",
            "unanswered", "gateway"},
           2);
    // One broker and one pair of clients serve all cases, and only the gateway is new for each.
    // The clients are declared after the broker and so are gone before it stops.
    test_support::MosquittoBroker broker({}, {}, false);
    Clients clients(broker);
    for (const auto& c : cases) {
        payload_case(options, broker, clients, c);
    }
}

// ---- 2. bind churn ----

void churn(const Options& options) {
    constexpr int kProbeTag = 20;
    constexpr int kChurnTags = 19;  // tags 1 to 19 take the churn, 20 is the probe's
    test_support::MosquittoBroker broker({}, {}, false);
    Clients clients(broker);
    // Declared last, so on each way out of the function, an exception included, the gateway is
    // stopped while its clients and broker still exist.
    Rig rig(options, broker, clients);
    std::printf("\n## Bind churn\n\nreproduce: %s\n\n",
                reproduce(options, "churn",
                          "--churn-rate " + std::to_string(options.churn_rate) +
                              " --churn-seconds " + fmt("%g", options.churn_s) + " --drain-wait " +
                              fmt("%g", options.drain_wait_s))
                    .c_str());
    if (!rig.bind("abuse-probe", kProbeTag)) {
        std::printf("gateway not ready: %s\n", rig.state().c_str());
        return;
    }
    const std::string subscriptions = kSysSubscriptions;
    const std::string dropped = kSysDropped;
    AppClient& sys = clients.app;
    sys.subscribe(subscriptions);
    sys.subscribe(dropped);
    // The broker counts every ten seconds (the broker of the tests has no sys_interval): the
    // count before the flood is the first one made after the retained value has come. Three
    // subscriptions are the tool's: the answers and the two $SYS topics.
    const auto before_at = Clock::now() + 200ms;
    sleep_until(before_at);
    // Waits 12 s, a little more than the broker's ten-second interval, so one regular count has
    // the time to come.
    auto subs_before = sys.wait_sys(subscriptions, before_at, 12s);
    if (!subs_before) {
        subs_before = sys.sys(subscriptions);  // unchanged since the retained value
    }
    // May be empty if the broker has not sent this counter. The table then shows "?" instead of a
    // difference.
    const auto dropped_before = sys.sys(dropped);
    constexpr long kOwnSubscriptions = 3;

    Probe probe(rig.app(), "app2dev/abuse-probe", 100ms);
    std::this_thread::sleep_for(500ms);
    rig.memory().mark();
    rig.output().mark();
    const long rss_start = rig.gateway().rss_kb();
    // Subtracted in the table, so that lines from the probe's own bind are not counted as work of
    // the flood.
    const long worker_lines_before = rig.output().seen(kWorkerLine).count;
    // One slot more than there are tags, so that a tag can be used as the index directly. Slot 0
    // stays empty.
    std::vector<std::string> last_sent(kChurnTags + 1);
    const Flood f = flood(rig.sender(), options.churn_rate, options.churn_s, [&](long k) {
        // Spreads the messages over the tags in turn: k 0 gives tag 1, k 18 gives tag 19 and k 19
        // gives tag 1 again with the name churn-1-19. The number k makes each name new, so each
        // bind moves its tag to another topic.
        const int tag = 1 + static_cast<int>(k % kChurnTags);
        std::string dev_id = "churn-" + std::to_string(tag) + "-" + std::to_string(k);
        last_sent[tag] = dev_id;
        return std::make_pair(rig.command_topic(), bench::bind_command(dev_id, tag));
    });
    // The worker's lines name each subscription change: it is done when they stop.
    const auto drain_deadline = f.end + secs(options.drain_wait_s);
    // Starts at the flood's end, so a worker that was finished by then shows as 0.0 s after the
    // end rather than a negative time.
    Clock::time_point last_worker = f.end;
    for (;;) {
        last_worker = std::max(last_worker, rig.output().seen(kWorkerLine).last);
        const auto now = Clock::now();
        // Two seconds without a worker line count as finished. The deadline stops the wait for a
        // worker that keeps going, and the last condition stops it for a gateway that has ended.
        if (now - std::max(last_worker, f.end) > 2s || now > drain_deadline ||
            !rig.gateway().running()) {
            break;
        }
        std::this_thread::sleep_for(200ms);
    }
    const bool drained = Clock::now() <= drain_deadline;
    // Keeps the memory reading at least 10 s after the flood. If the drain took longer, it is
    // taken straight away.
    sleep_until(std::max(Clock::now(), f.end + 10s));
    const long rss_after = rig.gateway().rss_kb();
    const long peak = std::max(rig.memory().peak_kb(), rig.gateway().peak_rss_kb());
    // The broker publishes a count when it has changed, at most every ten seconds: the last
    // one that came 11 s after the drain is the count then.
    sleep_until(std::max(Clock::now(), last_worker + 11s));
    const auto subs_after = sys.sys(subscriptions);
    const auto dropped_after = sys.sys(dropped);

    // The broker drops what the gateway does not read in time, binds included: each churn tag
    // must answer on the application topic of the last bind the gateway stored for it (its
    // lines say which), and on no other.
    int right = 0;
    int last_sent_stored = 0;
    std::string wrong;
    for (int tag = 1; tag <= kChurnTags; ++tag) {
        const std::string stored = rig.last_stored_churn_bind(tag);
        // Adds 1 when the bind stored last is also the one sent last. A lower total than the
        // number of tags shows binds that never got through, which the check of the stored ones
        // alone would not reveal.
        last_sent_stored += !stored.empty() && stored == last_sent[tag];
        const long before = rig.app().answers(tag);
        rig.app().send("app2dev/" + stored, bench::kPositionRequest);
        // The empty name is tested first, so a tag without a stored bind fails at once instead of
        // waiting out the second.
        if (!stored.empty() && rig.app().wait_beyond(tag, before, 1000ms)) {
            ++right;
        } else {
            wrong += " tag " + std::to_string(tag) + " silent on " + stored + ";";
        }
    }
    probe.stop();
    const auto sent = probe.sent();
    const auto arrivals = rig.app().arrivals(kProbeTag);
    // Requests are sorted into the two windows by the flood's end, so the delays under load and
    // those of the recovery do not mix.
    const Delays during = bench::delays_between(sent, arrivals, f.start, f.end);
    const Delays after = bench::delays_between(sent, arrivals, f.end, f.end + 10s);
    const auto first_after = bench::first_answer_after(sent, arrivals, f.end);
    const auto refused_lines = rig.output().kept(kRefusedPublishLine, f.start);

    header({"measure", "value"});
    row({"binds sent", std::to_string(f.sent) + " in " + fmt("%.2f s", f.seconds) + " = " +
                           fmt("%.0f/s", f.sent / f.seconds) + " (target " +
                           std::to_string(options.churn_rate) + "/s)"});
    row({"binds the gateway stored (its lines)",
         std::to_string(rig.stored_churn_binds()) + "; the last one sent of a tag for " +
             std::to_string(last_sent_stored) + " of " + std::to_string(kChurnTags) + " tags"});
    row({"bind answers received", std::to_string([&] {
             long n = 0;
             for (int tag = 1; tag <= kChurnTags; ++tag) {
                 n += rig.app().answers(tag);
             }
             return n;
         }())});
    row({"probe during the flood: worst / median / unanswered",
         ms(during.worst_ms) + " / " + ms(during.median_ms) + " / " +
             std::to_string(during.unanswered) + " of " + std::to_string(during.requests)});
    row({"probe: first answer after the flood ended",
         first_after ? ms(*first_after) + " after the end" : "none"});
    row({"probe in the 10 s after: worst / unanswered",
         ms(after.worst_ms) + " / " + std::to_string(after.unanswered) + " of " +
             std::to_string(after.requests)});
    row({"worker's last subscription line",
         seconds_since(f.end, last_worker) + " after the end" +
             (drained ? "" : " (still going at the drain wait's end)") + "; " +
             std::to_string(rig.output().seen(kWorkerLine).count - worker_lines_before) +
             " worker lines from the flood's start"});
    row({"RSS start / peak / 10 s after the end",
         mb(rss_start) + " / " + mb(peak) + " / " + mb(rss_after)});
    // The expected value assumes one topic for each churn tag, with the replaced ones
    // unsubscribed. With 5 before the flood, the gateway held 5 - 3 = 2, and the churn's 19 make
    // 21.
    row({"broker subscriptions, all clients: before / after",
         (subs_before ? std::to_string(subs_before->value) : "?") + " / " +
             (subs_after ? std::to_string(subs_after->value) : "?") + " (" +
             std::to_string(kOwnSubscriptions) + " are the tool's; the gateway's after: " +
             (subs_after ? std::to_string(subs_after->value - kOwnSubscriptions) : "?") +
             ", expected " +
             (subs_before ? std::to_string(subs_before->value - kOwnSubscriptions + kChurnTags)
                          : "?") +
             ")"});
    // The broker's counter runs on from its start, so only the difference belongs to this run.
    row({"broker: messages dropped during the run",
         dropped_before && dropped_after
             ? std::to_string(dropped_after->value - dropped_before->value)
             : "?"});
    row({"binding state: the last stored bind of each tag answers",
         std::to_string(right) + " of " + std::to_string(kChurnTags) +
             (wrong.empty() ? "" : ":" + wrong)});
    row({"\"publish failed\" lines (refused answers)", std::to_string(refused_lines.size())});
    row({"gateway lines during the run",
         std::to_string(rig.output().lines_since_mark(0)) + " stdout, " +
             std::to_string(rig.output().lines_since_mark(1)) + " stderr"});
    error_line_rows(rig.output());
    row({"gateway", rig.state()});
}

// ---- 3. request overload ----

// Sums the counts a refused-publish line carries ("（N 条消息未能发送）"); 1 for a line of its own.
long refused_in(const std::vector<OutputLog::Line>& lines) {
    // Adds up publishes, not lines: one plain line and one reporting 120 messages give 121.
    long total = 0;
    for (const auto& line : lines) {
        const std::size_t at = line.text.find(" 条消息未能发送");
        if (at == std::string::npos) {
            ++total;
            continue;
        }
        // Walks back from the space before the text over the digits in front of it. For "（120
        // 条消息未能发送）" it stops at the bracket and reads 120. The bytes of the bracket are not ASCII
        // digits in UTF-8, so they cannot be taken for part of the number.
        std::size_t start = at;
        while (start > 0 && line.text[start - 1] >= '0' && line.text[start - 1] <= '9') {
            --start;
        }
        total += std::strtol(line.text.c_str() + start, nullptr, 10);
    }
    return total;
}

// The most lines in any 10 s window.
std::size_t most_in_ten_seconds(const std::vector<OutputLog::Line>& lines) {
    // A window slides over the lines, which must be in order of time. For lines at 0, 4 and 10 s
    // the third pushes out the first, since a distance of exactly 10 s is outside, and the result
    // is 2. No lines give 0.
    std::size_t most = 0;
    for (std::size_t first = 0, last = 0; last < lines.size(); ++last) {
        while (lines[last].at - lines[first].at >= 10s) {
            ++first;
        }
        most = std::max(most, last - first + 1);
    }
    return most;
}

void overload(const Options& options) {
    // Load and probe use different tags, so their answers can be counted apart although they
    // arrive on the same topic.
    constexpr int kLoadTag = 1;
    constexpr int kProbeTag = 20;
    test_support::MosquittoBroker broker({}, {}, false);
    Clients clients(broker);
    Rig rig(options, broker, clients);
    std::printf("\n## Request overload\n\nreproduce: %s\n\n",
                reproduce(options, "overload",
                          "--overload-rate " + std::to_string(options.overload_rate) +
                              " --overload-seconds " + fmt("%g", options.overload_s) +
                              " --overload-freeze " + fmt("%g", options.overload_freeze_s))
                    .c_str());
    if (!rig.bind("abuse-load", kLoadTag) || !rig.bind("abuse-probe", kProbeTag)) {
        std::printf("gateway not ready: %s\n", rig.state().c_str());
        return;
    }
    rig.app().subscribe(kSysDropped);
    Probe probe(rig.app(), "app2dev/abuse-probe", 100ms);
    std::this_thread::sleep_for(500ms);
    const auto dropped_before = rig.app().sys(kSysDropped);
    rig.memory().mark();
    rig.output().mark();
    const long rss_start = rig.gateway().rss_kb();
    // The answers left over from binding are taken off later, so the share of answered requests
    // counts the flood alone.
    const long answers_before = rig.app().answers(kLoadTag);
    // Frozen halfway: the gateway goes on answering what it has received, the broker reads
    // none of it, and the answers pile up in the library's queue until it refuses them.
    std::thread freeze([&] {
        // The default of 0 ends the thread at once, and the join after the flood then costs
        // nothing.
        if (options.overload_freeze_s <= 0) {
            return;
        }
        // Timed from the thread's start, just before the flood. A 30 s load with a 10 s freeze is
        // paused at about 15 s and resumed at about 25 s.
        std::this_thread::sleep_for(secs(options.overload_s / 2));
        broker.pause();
        std::this_thread::sleep_for(secs(options.overload_freeze_s));
        broker.resume();
    });
    const Flood f = flood(rig.sender(), options.overload_rate, options.overload_s, [](long) {
        return std::make_pair(std::string("app2dev/abuse-load"), bench::kPositionRequest);
    });
    // Also makes sure the broker has been resumed before the answers are counted. A freeze that
    // outlasts the load is waited out here.
    freeze.join();
    // Answers still coming after the last request are counted until they stop for 1.5 s.
    for (long last = -1; last != rig.app().answers(kLoadTag);) {
        // Starting from -1 guarantees one round. Each round remembers the count and waits up to
        // 1.5 s for it to grow, and the loop ends when a round brought nothing new.
        last = rig.app().answers(kLoadTag);
        rig.app().wait_beyond(kLoadTag, last, 1500ms);
    }
    const long answers = rig.app().answers(kLoadTag) - answers_before;
    sleep_until(std::max(Clock::now(), f.end + 10s));
    const long rss_after = rig.gateway().rss_kb();
    const long peak = std::max(rig.memory().peak_kb(), rig.gateway().peak_rss_kb());
    // The gateway's line of refused publishes comes at most every 10 s: one more may be due. The
    // broker's drop count is published at most every 10 s, once it has changed.
    sleep_until(std::max(Clock::now(), f.end + 11500ms));
    const auto dropped_after = rig.app().sys(kSysDropped);
    probe.stop();
    const auto sent = probe.sent();
    const auto arrivals = rig.app().arrivals(kProbeTag);
    const Delays during = bench::delays_between(sent, arrivals, f.start, f.end);
    const auto first_after = bench::first_answer_after(sent, arrivals, f.end);
    const auto refused_lines = rig.output().kept(kRefusedPublishLine, f.start);

    header({"measure", "value"});
    row({"requests sent", std::to_string(f.sent) + " in " + fmt("%.2f s", f.seconds) + " = " +
                              fmt("%.0f/s", f.sent / f.seconds) + " (target " +
                              std::to_string(options.overload_rate) + "/s)"});
    row({"broker frozen (SIGSTOP) halfway", fmt("%g s", options.overload_freeze_s)});
    // The divisor is at least 1, so a run whose rate and duration come to no request at all prints
    // 0 % instead of dividing by zero.
    row({"answers received", std::to_string(answers) + " (" +
                                 fmt("%.1f %%", 100.0 * answers / std::max(1L, f.sent)) + ")"});
    row({"\"publish failed\" lines (\"No more messages can be buffered\" and the counted kind)",
         std::to_string(refused_lines.size()) + ", at most " +
             std::to_string(most_in_ten_seconds(refused_lines)) +
             " in any 10 s; publishes "
             "they report refused: " +
             std::to_string(refused_in(refused_lines))});
    if (!refused_lines.empty()) {
        row({"first such line", refused_lines.front().text.substr(0, 160)});
    }
    row(
        {"broker: messages dropped during the run (requests it could not hand the gateway, "
         "answers)",
         dropped_before && dropped_after
             ? std::to_string(dropped_after->value - dropped_before->value)
             : "?"});
    row({"RSS start / peak / 10 s after the end",
         mb(rss_start) + " / " + mb(peak) + " / " + mb(rss_after)});
    row({"probe (another tag) during: worst / unanswered",
         ms(during.worst_ms) + " / " + std::to_string(during.unanswered) + " of " +
             std::to_string(during.requests)});
    row({"probe: first answer after the overload ended",
         first_after ? ms(*first_after) + " after the end" : "none"});
    row({"gateway lines during the run",
         std::to_string(rig.output().lines_since_mark(0)) + " stdout, " +
             std::to_string(rig.output().lines_since_mark(1)) + " stderr"});
    error_line_rows(rig.output());
    row({"gateway", rig.state()});
}

// ---- 4. reboot commands ----

// The stub's records: "start <seconds since the epoch> reboot", "end <seconds>".
struct SudoRuns {
    // More starts than ends means a sudo is running now. The times are seconds since the epoch and
    // stay 0 while no such record exists.
    int started = 0;
    int ended = 0;
    double last_start = 0;
    double last_end = 0;
};

// Reads the times from fixed offsets, 6 characters for "start " and 4 for "end ". strtod stops at
// the space before the arguments, so "start 1700.5 reboot" gives 1700.5. The last record of a kind
// sets its time.
SudoRuns sudo_runs(const std::vector<std::string>& records) {
    SudoRuns runs;
    for (const auto& line : records) {
        if (line.rfind("start ", 0) == 0) {
            ++runs.started;
            runs.last_start = std::strtod(line.c_str() + 6, nullptr);
        } else if (line.rfind("end ", 0) == 0) {
            ++runs.ended;
            runs.last_end = std::strtod(line.c_str() + 4, nullptr);
        }
    }
    return runs;
}

// The system clock, because the stub writes its times with date. Values of Clock have their own
// starting point and could not be compared with them.
double wall_seconds() {
    return std::chrono::duration<double>(std::chrono::system_clock::now().time_since_epoch())
        .count();
}

// Two parts: first a burst of commands with the probe watching, then a stop while a sudo call is
// open, to see whether the gateway's exit waits for it.
void reboot(const Options& options) {
    constexpr int kProbeTag = 2;
    test_support::MosquittoBroker broker({}, {}, false);
    Clients clients(broker);
    Rig rig(options, broker, clients);
    std::printf("\n## Reboot commands\n\nreproduce: %s\n\n",
                reproduce(options, "reboot",
                          "--reboots " + std::to_string(options.reboots) + " --sudo-seconds " +
                              fmt("%g", options.sudo_s) + " --reboot-watch " +
                              fmt("%g", options.reboot_watch_s) + " --stop-patience " +
                              fmt("%g", options.stop_patience_s))
                    .c_str());
    if (!rig.bind("abuse-probe", kProbeTag)) {
        std::printf("gateway not ready: %s\n", rig.state().c_str());
        return;
    }
    Probe probe(rig.app(), "app2dev/abuse-probe", std::chrono::milliseconds(options.probe_ms));
    std::this_thread::sleep_for(500ms);
    rig.output().mark();
    // The number of commands serves as the rate for one second, so 100 commands go out 10 ms
    // apart.
    const Flood f = flood(rig.sender(), options.reboots, 1.0, [&](long) {
        return std::make_pair(rig.command_topic(), bench::kRebootCommand);
    });
    sleep_until(f.end + secs(options.reboot_watch_s));
    // The records and the line stems are copied before the stop begins, so the extra command and
    // the shutdown's own lines stay out of the burst's figures.
    const SudoRuns watched = sudo_runs(rig.sudo_records());
    const auto stems = rig.output().stems();
    const Delays delays = bench::delays_between(probe.sent(), rig.app().arrivals(kProbeTag),
                                                f.start, f.end + secs(options.reboot_watch_s - 1));

    // The stop: SIGINT while a sudo runs (one more reboot command starts one where none runs).
    auto runs = sudo_runs(rig.sudo_records());
    if (runs.started == runs.ended) {
        rig.sender().publish(rig.command_topic(), bench::kRebootCommand);
        rig.sender().flush();
        const auto deadline = Clock::now() + 5s;
        // Polls the stub's log until the new start line shows, for at most 5 s, since the command
        // has to pass through the broker and the gateway first.
        while (runs.started == runs.ended && Clock::now() < deadline) {
            std::this_thread::sleep_for(10ms);
            runs = sudo_runs(rig.sudo_records());
        }
    }
    // Stays false if the extra command started nothing in time. The SIGINT is sent all the same,
    // and the table says that no sudo was running.
    const bool sudo_running = runs.started > runs.ended;
    std::this_thread::sleep_for(300ms);
    // The same moment on two clocks: this one measures the time to the exit, the wall time below
    // is compared with the stub's records.
    const auto interrupt_at = Clock::now();
    const double interrupt_wall = wall_seconds();
    rig.gateway().signal(SIGINT);
    auto status = rig.gateway().wait_exit(
        std::chrono::duration_cast<std::chrono::milliseconds>(secs(options.stop_patience_s)));
    const auto stopped_at = Clock::now();
    const double stopped_wall = wall_seconds();
    const SudoRuns at_exit = sudo_runs(rig.sudo_records());
    // An empty status means the gateway outlasted the patience. It is then killed and waited for,
    // but status is left empty so that the table reports the timeout and not the SIGKILL.
    if (!status) {
        rig.gateway().signal(SIGKILL);
        rig.gateway().wait_exit(10s);
    }
    probe.stop();

    header({"measure", "value"});
    row({"reboot commands sent", std::to_string(f.sent) + " in " + fmt("%.2f s", f.seconds)});
    row({"sudo runs started / ended (" + fmt("%g", options.reboot_watch_s) + " s after the burst)",
         std::to_string(watched.started) + " / " + std::to_string(watched.ended) +
             " (each sleeps " + fmt("%g s", options.sudo_s) + ")"});
    row({"other app (asks every " + std::to_string(options.probe_ms) + " ms): worst / unanswered",
         ms(delays.worst_ms) + " / " + std::to_string(delays.unanswered) + " of " +
             std::to_string(delays.requests)});
    int shown = 0;
    for (const auto& [stem, count] : stems) {
        // Limits the table to the first six stems, in the order in which stems() gives them.
        if (shown++ == 6) {
            break;
        }
        row({"lines: " + stem, std::to_string(count)});
    }
    row({"SIGINT while a sudo runs",
         sudo_running ? "yes, " + fmt("%.1f s", interrupt_wall - runs.last_start) + " into it"
                      : "no sudo was running"});
    row({"SIGINT to exit",
         status ? seconds_since(interrupt_at, stopped_at)
                : "not within " + fmt("%g s", options.stop_patience_s) + " (killed)"});
    row({"exit status", bench::describe_wait_status(status)});
    // An end time later than the SIGINT shows that a sudo call finished after the signal. With the
    // SIGINT at 100.0, the end at 101.7 and the exit at 101.8, the row says 0.10 s before the
    // exit.
    row({"sudo runs started / ended by the exit",
         std::to_string(at_exit.started) + " / " + std::to_string(at_exit.ended) +
             (at_exit.last_end > interrupt_wall
                  ? "; the one running at the SIGINT ended " +
                        fmt("%.2f s", stopped_wall - at_exit.last_end) + " before the exit"
                  : "")});
}

// The values shown here repeat the defaults in Options by hand, so a changed default has to be
// changed in both places.
void usage() {
    std::printf(
        "Usage: abuse_load [--gateway PATH] [--scenarios payloads,churn,overload,reboot]\n"
        "  payloads: --targets command,app --sizes 65535,65536,65537,10Mi,200Mi\n"
        "            --shapes objects,zeros,string,open-string --nested-sizes 65536\n"
        "            (every size at least 2 bytes; --nested-sizes none: no nested case)\n"
        "            --after S (10)\n"
        "            --probe-ms MS (50)\n"
        "  churn:    --churn-rate N (50000) --churn-seconds S (10) --drain-wait S (60)\n"
        "  overload: --overload-rate N (50000) --overload-seconds S (30)\n"
        "            --overload-freeze S (0): the broker stopped (SIGSTOP) this long halfway\n"
        "  reboot:   --reboots N (100) --sudo-seconds S (2) --reboot-watch S (6)\n"
        "            --stop-patience S (30)\n"
        "  guard:    --rss-limit-mb MB (8192) --available-floor-mb MB (4096): the gateway is\n"
        "            killed above the first or when the machine has less than the second\n"
        "  --max-message-bytes N: GATEWAY_MAX_MESSAGE_BYTES for the gateway (default unset)\n"
        "  --bindings-file on: GATEWAY_BINDINGS_FILE set, as the package's unit does\n"
        "  --mqtt-version V: GATEWAY_MQTT_VERSION for the gateway (default unset: auto)\n");
}

}  // namespace

// Reads the options, checks shapes and sizes, then runs the scenarios in the order given. Returns
// 0 when they all ran, 1 when one threw, and 2 for arguments it does not accept.
int main(int argc, char* argv[]) {
    Options options;
    const std::map<std::string, std::function<void(const std::string&)>> setters = {
        {"--gateway", [&](const std::string& v) { options.gateway = v; }},
        {"--scenarios", [&](const std::string& v) { options.scenarios = split(v); }},
        {"--targets", [&](const std::string& v) { options.targets = split(v); }},
        {"--sizes", [&](const std::string& v) { options.sizes = split(v); }},
        {"--shapes", [&](const std::string& v) { options.shapes = split(v); }},
        {"--nested-sizes",
         [&](const std::string& v) {
             // The word "none" stands for an empty list, and the reproduce line prints it the same
             // way, so a run without nested cases can be repeated from its own output.
             options.nested_sizes = v == "none" ? std::vector<std::string>{} : split(v);
         }},
        {"--after", [&](const std::string& v) { options.after_s = std::stod(v); }},
        {"--probe-ms", [&](const std::string& v) { options.probe_ms = std::stoi(v); }},
        {"--churn-rate", [&](const std::string& v) { options.churn_rate = std::stoi(v); }},
        {"--churn-seconds", [&](const std::string& v) { options.churn_s = std::stod(v); }},
        {"--drain-wait", [&](const std::string& v) { options.drain_wait_s = std::stod(v); }},
        {"--overload-rate", [&](const std::string& v) { options.overload_rate = std::stoi(v); }},
        {"--overload-seconds", [&](const std::string& v) { options.overload_s = std::stod(v); }},
        {"--overload-freeze",
         [&](const std::string& v) { options.overload_freeze_s = std::stod(v); }},
        {"--reboots", [&](const std::string& v) { options.reboots = std::stoi(v); }},
        {"--sudo-seconds", [&](const std::string& v) { options.sudo_s = std::stod(v); }},
        {"--reboot-watch", [&](const std::string& v) { options.reboot_watch_s = std::stod(v); }},
        {"--stop-patience", [&](const std::string& v) { options.stop_patience_s = std::stod(v); }},
        {"--rss-limit-mb", [&](const std::string& v) { options.rss_limit_mb = std::stol(v); }},
        {"--available-floor-mb",
         [&](const std::string& v) { options.available_floor_mb = std::stol(v); }},
        {"--max-message-bytes", [&](const std::string& v) { options.max_message_bytes = v; }},
        {"--bindings-file", [&](const std::string& v) { options.bindings_file = v == "on"; }},
        {"--mqtt-version", [&](const std::string& v) { options.mqtt_version = v; }},
    };
    // Options come in pairs of name and value. The extra ++k at the end of the loop steps over the
    // value, and --help is the only one that stands alone.
    for (int k = 1; k < argc; ++k) {
        const std::string option = argv[k];
        if (option == "--help") {
            usage();
            return 0;
        }
        const auto setter = setters.find(option);
        // The second condition catches an option at the very end, where argv has no value left to
        // read.
        if (setter == setters.end() || k + 1 >= argc) {
            std::fprintf(stderr, "abuse_load: unknown option or missing value: %s\n", argv[k]);
            usage();
            return 2;
        }
        // stoi, stol and stod throw for text that is no number and for one out of range. Both
        // exceptions derive from std::exception, so one handler reports them with the option's
        // name.
        try {
            setter->second(argv[k + 1]);
        } catch (const std::exception&) {
            std::fprintf(stderr, "abuse_load: bad value for %s: %s\n", argv[k], argv[k + 1]);
            return 2;
        }
        ++k;
    }
    // Checked here because payloads() dereferences the parsed shape directly.
    for (const auto& name : options.shapes) {
        if (!bench::parse_shape(name)) {
            std::fprintf(stderr, "abuse_load: unknown shape %s\n", name.c_str());
            return 2;
        }
    }
    // Every size is checked before a gateway starts: a bad one found halfway through a scenario
    // would end the tool there.
    for (const auto* sizes : {&options.sizes, &options.nested_sizes}) {
        for (const auto& size : *sizes) {
            // size_problem returns a text describing what is wrong, and an empty one means the
            // size can be used.
            if (const std::string problem = bench::size_problem(size); !problem.empty()) {
                std::fprintf(stderr, "abuse_load: %s\n", problem.c_str());
                return 2;
            }
        }
    }
    // Plain function pointers are enough, since a scenario takes nothing but the options and
    // builds its own broker, clients and gateway. A new scenario needs an entry here to be found
    // by name.
    const std::map<std::string, void (*)(const Options&)> scenarios = {
        {"payloads", payloads}, {"churn", churn}, {"overload", overload}, {"reboot", reboot}};
    std::printf("# abuse_load: %s\n", options.gateway.c_str());
    for (const auto& name : options.scenarios) {
        const auto scenario = scenarios.find(name);
        if (scenario == scenarios.end()) {
            std::fprintf(stderr, "abuse_load: unknown scenario %s\n", name.c_str());
            return 2;
        }
        const auto start = Clock::now();
        try {
            scenario->second(options);
        } catch (const std::exception& e) {
            // Caught, so that the scenario's gateways and broker are stopped on the way out.
            std::fflush(stdout);
            // stdout is flushed before this line so that the rows printed so far come ahead of the
            // error where both streams go to the same place. The scenarios still to come are not
            // run.
            std::fprintf(stderr, "abuse_load: %s failed: %s\n", name.c_str(), e.what());
            return 1;
        }
        std::printf("\n(%s: %s)\n", name.c_str(), seconds_since(start, Clock::now()).c_str());
    }
    return 0;
}
