#pragma once

// The real gateway as the load tools run it: on a pseudo-terminal whose master side is drained
// and otherwise silent, against a broker on loopback, with a start-up wait of 0. Its output goes
// to a log file, or through pipes to an OutputLog that keeps figures of it (the longest line,
// counts) but never a line of unbounded length.

#include <fcntl.h>
#include <pty.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <mqtt/connect_options.h>

#include "started_processes.h"

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <map>
#include <mutex>
#include <optional>
#include <sstream>
#include <stdexcept>
#include <string>
#include <thread>
#include <utility>
#include <vector>

namespace bench {

using Clock = std::chrono::steady_clock;

inline mqtt::connect_options clean_session() {
    mqtt::connect_options options;
    options.set_clean_session(true);
    options.set_keep_alive_interval(60);
    return options;
}

// What the gateway writes on its two streams, line by line. A line is seen whole only up to
// kKeptBytes; its full length is counted. Lines containing one of the kept patterns are stored
// (their start and arrival time); for each watched pattern the lines are counted and the last
// one's time is noted; every line is counted under its stem (the start with digits folded), so
// that a flood of similar lines reads as one row with a count.
class OutputLog {
  public:
    struct Line {
        Clock::time_point at;
        std::string text;  // the first kKeptBytes bytes
        std::size_t bytes = 0;
    };

    struct Seen {
        long count = 0;
        Clock::time_point last;
    };

    static constexpr std::size_t kKeptBytes = 240;
    static constexpr std::size_t kStemBytes = 72;
    static constexpr std::size_t kMaxKeptLines = 300000;

    // `on_line` sees the start of every line (under the log's lock: it must be brief).
    OutputLog(std::vector<std::string> kept_patterns, std::vector<std::string> watched_patterns,
              std::function<void(const std::string&)> on_line = {})
        : patterns_(std::move(kept_patterns)),
          watched_(std::move(watched_patterns)),
          on_line_(std::move(on_line)) {}

    // Lines with the watched pattern so far, and when the last came.
    Seen seen(const std::string& pattern) const {
        std::lock_guard<std::mutex> lock(mutex_);
        const auto found = seen_.find(pattern);
        return found == seen_.end() ? Seen{} : found->second;
    }

    // Starts a new window for the longest line and the stems; the kept lines stay.
    void mark() {
        std::lock_guard<std::mutex> lock(mutex_);
        longest_ = 0;
        longest_stream_ = 0;
        stems_.clear();
        lines_since_mark_[0] = lines_since_mark_[1] = 0;
    }

    std::pair<std::size_t, int> longest_since_mark() const {
        std::lock_guard<std::mutex> lock(mutex_);
        return {longest_, longest_stream_};
    }

    // Lines on standard output (0) or standard error (1) since the mark.
    long lines_since_mark(int stream) const {
        std::lock_guard<std::mutex> lock(mutex_);
        return lines_since_mark_[stream];
    }

    std::vector<std::pair<std::string, long>> stems() const {
        std::lock_guard<std::mutex> lock(mutex_);
        std::vector<std::pair<std::string, long>> sorted(stems_.begin(), stems_.end());
        std::sort(sorted.begin(), sorted.end(),
                  [](const auto& a, const auto& b) { return a.second > b.second; });
        return sorted;
    }

    // Kept lines containing `pattern` (one of the kept patterns) that arrived at or after `since`.
    std::vector<Line> kept(const std::string& pattern, Clock::time_point since = {}) const {
        std::lock_guard<std::mutex> lock(mutex_);
        std::vector<Line> found;
        for (const Line& line : kept_) {
            if (line.at >= since && line.text.find(pattern) != std::string::npos) {
                found.push_back(line);
            }
        }
        return found;
    }

    bool kept_overflowed() const {
        std::lock_guard<std::mutex> lock(mutex_);
        return kept_overflowed_;
    }

    // Feeds bytes read from a stream (0 standard output, 1 standard error).
    void feed(int stream, const char* data, std::size_t size) {
        std::lock_guard<std::mutex> lock(mutex_);
        Partial& partial = partial_[stream];
        const auto now = Clock::now();
        while (size > 0) {
            const char* end = static_cast<const char*>(std::memchr(data, '\n', size));
            const std::size_t piece = end ? static_cast<std::size_t>(end - data) : size;
            if (partial.text.size() < kKeptBytes) {
                partial.text.append(data, std::min(piece, kKeptBytes - partial.text.size()));
            }
            partial.bytes += piece;
            if (!end) {
                return;
            }
            finish_line(stream, partial, now);
            data += piece + 1;
            size -= piece + 1;
        }
    }

  private:
    struct Partial {
        std::string text;
        std::size_t bytes = 0;
    };

    static std::string stem_of(const std::string& text) {
        std::string stem;
        for (const char c : text) {
            if (stem.size() >= kStemBytes && (static_cast<unsigned char>(c) & 0xC0) != 0x80) {
                break;  // cut at a character boundary
            }
            const bool digit = c >= '0' && c <= '9';
            if (digit && !stem.empty() && stem.back() == '#') {
                continue;
            }
            stem.push_back(digit ? '#' : c);
        }
        return stem;
    }

    void finish_line(int stream, Partial& partial, Clock::time_point now) {
        if (partial.bytes > longest_) {
            longest_ = partial.bytes;
            longest_stream_ = stream;
        }
        ++lines_since_mark_[stream];
        ++stems_[(stream ? "err: " : "out: ") + stem_of(partial.text)];
        if (on_line_) {
            on_line_(partial.text);
        }
        for (const std::string& pattern : watched_) {
            if (partial.text.find(pattern) != std::string::npos) {
                Seen& seen = seen_[pattern];
                ++seen.count;
                seen.last = now;
            }
        }
        for (const std::string& pattern : patterns_) {
            if (partial.text.find(pattern) != std::string::npos) {
                if (kept_.size() < kMaxKeptLines) {
                    kept_.push_back(Line{now, partial.text, partial.bytes});
                } else {
                    kept_overflowed_ = true;
                }
                break;
            }
        }
        partial = Partial{};
    }

    const std::vector<std::string> patterns_;
    const std::vector<std::string> watched_;
    const std::function<void(const std::string&)> on_line_;
    std::map<std::string, Seen> seen_;
    mutable std::mutex mutex_;
    Partial partial_[2];
    std::size_t longest_ = 0;
    int longest_stream_ = 0;
    long lines_since_mark_[2] = {0, 0};
    std::map<std::string, long> stems_;
    std::vector<Line> kept_;
    bool kept_overflowed_ = false;
};

struct GatewayOptions {
    std::string executable;
    int broker_port = 0;
    std::string device_id;
    std::vector<std::string> extra_env;  // NAME=value, after the tools' own settings
    std::string path_prefix;             // a directory put before /usr/bin:/bin (a stub sudo)
    OutputLog* output = nullptr;         // null: the output goes to a log file
};

class GatewayProcess {
  public:
    GatewayProcess(const std::string& executable, int broker_port, const std::string& device_id)
        : GatewayProcess(GatewayOptions{executable, broker_port, device_id, {}, {}, nullptr}) {}

    explicit GatewayProcess(const GatewayOptions& options) : output_(options.output) {
        static std::atomic<int> started{0};
        dir_ = std::filesystem::temp_directory_path() /
               ("gateway-bench-" + std::to_string(::getpid()) + "-" + std::to_string(++started));
        std::filesystem::create_directories(dir_);
        std::ofstream(dir_ / "Deviceld.txt") << options.device_id;
        int slave = -1;
        if (::openpty(&master_, &slave, nullptr, nullptr, nullptr) != 0) {
            throw std::runtime_error("openpty failed");
        }
        const std::string tty = ::ttyname(slave);
        drain_ = std::thread([this] {
            char buffer[256];
            while (!stop_) {
                if (::read(master_, buffer, sizeof buffer) <= 0) {
                    std::this_thread::sleep_for(std::chrono::milliseconds(10));
                }
            }
        });
        const std::string path =
            (options.path_prefix.empty() ? "" : options.path_prefix + ":") + "/usr/bin:/bin";
        std::vector<std::string> env_text = {
            "GATEWAY_BROKER_HOST=127.0.0.1",
            "GATEWAY_BROKER_PORT=" + std::to_string(options.broker_port),
            "GATEWAY_DEVICE_ID_DIR=" + dir_.string(), "GATEWAY_STARTUP_DELAY_S=0", "PATH=" + path};
        env_text.insert(env_text.end(), options.extra_env.begin(), options.extra_env.end());
        std::vector<char*> envp;
        envp.reserve(env_text.size() + 1);
        for (auto& e : env_text) {
            envp.push_back(e.data());
        }
        envp.push_back(nullptr);
        std::string exe = options.executable;
        std::string tty_arg = tty;
        char* argv[] = {exe.data(), tty_arg.data(), nullptr};
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        int pipes[2][2] = {{-1, -1}, {-1, -1}};
        const std::string log = (dir_ / "gateway.log").string();
        if (output_) {
            for (auto& p : pipes) {
                if (::pipe2(p, O_CLOEXEC) != 0) {
                    throw std::runtime_error("pipe failed");
                }
            }
            posix_spawn_file_actions_adddup2(&actions, pipes[0][1], STDOUT_FILENO);
            posix_spawn_file_actions_adddup2(&actions, pipes[1][1], STDERR_FILENO);
        } else {
            posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, log.c_str(),
                                             O_WRONLY | O_CREAT | O_TRUNC, 0644);
            posix_spawn_file_actions_adddup2(&actions, STDOUT_FILENO, STDERR_FILENO);
        }
        const int rc = posix_spawn(&pid_, exe.c_str(), &actions, nullptr, argv, envp.data());
        posix_spawn_file_actions_destroy(&actions);
        if (rc != 0) {
            throw std::runtime_error("cannot start " + exe + ": " + std::strerror(rc));
        }
        StartedProcesses::add(pid_);
        ::close(slave);
        if (output_) {
            for (int stream = 0; stream < 2; ++stream) {
                ::close(pipes[stream][1]);
                readers_.emplace_back([this, stream, fd = pipes[stream][0]] {
                    std::vector<char> buffer(1 << 20);
                    for (;;) {
                        const ssize_t n = ::read(fd, buffer.data(), buffer.size());
                        if (n < 0 && errno == EINTR) {
                            continue;
                        }
                        if (n <= 0) {
                            break;
                        }
                        output_->feed(stream, buffer.data(), static_cast<std::size_t>(n));
                    }
                    ::close(fd);
                });
            }
        }
    }

    ~GatewayProcess() {
        if (running()) {
            ::kill(pid_, SIGINT);
            wait_exit(std::chrono::seconds(30));
            if (running()) {
                ::kill(pid_, SIGKILL);
                wait_exit(std::chrono::seconds(30));
            }
        }
        stop_ = true;
        ::close(master_);
        drain_.join();
        for (auto& reader : readers_) {
            reader.join();  // the pipes end with the process
        }
        std::error_code ignored;
        std::filesystem::remove_all(dir_, ignored);
    }

    GatewayProcess(const GatewayProcess&) = delete;
    GatewayProcess& operator=(const GatewayProcess&) = delete;

    pid_t pid() const { return pid_; }

    // The pseudo-terminal's master side: bytes written there reach the gateway as the device's.
    int serial_master() const { return master_; }

    // True until the process has been reaped.
    bool running() {
        std::lock_guard<std::mutex> lock(reap_mutex_);
        if (status_) {
            return false;
        }
        int status = 0;
        if (::waitpid(pid_, &status, WNOHANG) == pid_) {
            status_ = status;
            StartedProcesses::remove(pid_);
            return false;
        }
        return true;
    }

    // Waits up to `patience` for the exit; the wait status once it is reaped.
    std::optional<int> wait_exit(std::chrono::milliseconds patience) {
        const auto deadline = Clock::now() + patience;
        while (running() && Clock::now() < deadline) {
            std::this_thread::sleep_for(std::chrono::milliseconds(2));
        }
        std::lock_guard<std::mutex> lock(reap_mutex_);
        return status_;
    }

    void signal(int signum) const { ::kill(pid_, signum); }

    // The processor time the gateway has used so far (user and system), in seconds, from /proc.
    double cpu_seconds() const {
        std::ifstream stat("/proc/" + std::to_string(pid_) + "/stat");
        std::string text((std::istreambuf_iterator<char>(stat)), std::istreambuf_iterator<char>());
        const auto end_of_name = text.rfind(')');
        if (end_of_name == std::string::npos) {
            return -1;
        }
        std::istringstream fields(text.substr(end_of_name + 2));
        std::string field;
        unsigned long long utime = 0;
        unsigned long long stime = 0;
        for (int k = 3; k <= 15 && fields >> field; ++k) {
            if (k == 14) {
                utime = std::stoull(field);
            } else if (k == 15) {
                stime = std::stoull(field);
            }
        }
        return static_cast<double>(utime + stime) / static_cast<double>(::sysconf(_SC_CLK_TCK));
    }

    // Bytes from the device to the gateway, as the positioning master sends them.
    void write_device(const std::vector<uint8_t>& bytes) const {
        std::size_t done = 0;
        while (done < bytes.size()) {
            const ssize_t n = ::write(master_, bytes.data() + done, bytes.size() - done);
            if (n <= 0) {
                return;
            }
            done += static_cast<std::size_t>(n);
        }
    }

    // Resident memory now and its peak so far, in kB, from /proc; -1 once it is gone.
    long rss_kb() const { return status_field("VmRSS:"); }
    long peak_rss_kb() const { return status_field("VmHWM:"); }

  private:
    long status_field(const char* name) const {
        std::ifstream status("/proc/" + std::to_string(pid_) + "/status");
        const std::size_t length = std::strlen(name);
        for (std::string line; std::getline(status, line);) {
            if (line.compare(0, length, name) == 0) {
                return std::strtol(line.c_str() + length, nullptr, 10);
            }
        }
        return -1;
    }

    std::filesystem::path dir_;
    OutputLog* output_ = nullptr;
    int master_ = -1;
    pid_t pid_ = -1;
    std::thread drain_;
    std::vector<std::thread> readers_;
    std::atomic<bool> stop_{false};
    std::mutex reap_mutex_;
    std::optional<int> status_;
};

// A wait status in words: "exit 2", "signal 9".
inline std::string describe_wait_status(std::optional<int> status) {
    if (!status) {
        return "running";
    }
    if (WIFEXITED(*status)) {
        return "exit " + std::to_string(WEXITSTATUS(*status));
    }
    if (WIFSIGNALED(*status)) {
        return std::string("signal ") + std::to_string(WTERMSIG(*status)) + " (" +
               ::sigabbrev_np(WTERMSIG(*status)) + ")";
    }
    return "status " + std::to_string(*status);
}

}  // namespace bench
