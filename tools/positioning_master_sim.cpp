// positioning_master_sim: plays the positioning master on a pseudo-terminal, so that the gateway
// can be run and tested without the device.
//
// The simulator is a Modbus RTU slave at unit 1 with 256 holding registers. Writing 4 to
// register 0x003B starts a stream of report frames (register read responses) for a set of tags
// that move on smooth paths; writing 0 stops it. The stream is paced like a real serial line,
// and line faults can be injected for tests. Run with --help for the options.

#include <errno.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/signalfd.h>
#include <sys/stat.h>
#include <termios.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <optional>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include "modbus_rtu.h"

namespace {

using Clock = std::chrono::steady_clock;
using Seconds = std::chrono::duration<double>;
using modbus::Bytes;

constexpr uint8_t kUnit = 1;
constexpr uint16_t kOutputModeRegister = 0x003B;
constexpr uint16_t kContinuousOutput = 4;
constexpr uint16_t kOutputOff = 0;
constexpr size_t kRegisterCount = 256;
// An RTU frame ends after 3.5 silent character times; a pty delivers with scheduling jitter,
// so the simulator waits far longer before it takes a silence as the end of a request.
constexpr auto kInterFrameGap = std::chrono::milliseconds(50);

const char* const kUsage =
    R"(Usage: positioning_master_sim [options]

Plays the positioning master on a pseudo-terminal: a Modbus RTU slave at unit 1.
Writing 4 to register 0x003B (function 0x10 or 0x06) starts a stream of report
frames (function 0x03 register read responses, 16 data bytes: tag number at
byte 8, 0x01 at byte 10, X at bytes 13-14, Y at bytes 15-16, big-endian);
writing 0 stops it. Requests with a bad CRC or for another unit are ignored.
The slave path is printed as "slave: PATH" on the first line.

Options:
  --link PATH       also make PATH a symbolic link to the slave (an existing
                    link there is replaced; removed again on exit)
  --tags LIST       tag numbers to report, comma-separated, 0..255
                    (default 1,2,3); reports go round-robin over them
  --rate N|max      reports per second over all tags (default 10); "max"
                    fills the line back to back
  --baud N          line speed used to pace the output, 8N1 = 10 bits per
                    byte (default 115200, i.e. 11520 bytes/s)
  --max-coord N     coordinates move within 0..N, N <= 65535 (default 10000)
  --garbage P       probability 0..1 of 1 to 8 random bytes before a frame
  --split P         probability 0..1 that a frame is written in 2 or 3 pieces
                    with pauses of 1 to 5 ms between them
  --exceptions P    probability 0..1 of an unsolicited exception response
                    (01 83 04 + CRC) before a report frame
  --seed N          seed of the fault generator (default: random, printed)
  --verbose         log every frame sent, faults included; otherwise the
                    stream is summarised once a second
  --help            print this text and exit

Stops cleanly on SIGINT or SIGTERM (exit status 0).
)";

// ---- Logging: one line per event on standard output, flushed at once ----

class Log {
  public:
    Log() : start_(Clock::now()) {}

    void line(const std::string& text) const {
        const double t = Seconds(Clock::now() - start_).count();
        std::printf("[%9.3f] %s\n", t, text.c_str());
        std::fflush(stdout);
    }

    static void bare(const std::string& text) {
        std::printf("%s\n", text.c_str());
        std::fflush(stdout);
    }

    static void error(const std::string& text) {
        std::fprintf(stderr, "positioning_master_sim: %s\n", text.c_str());
        std::fflush(stderr);
    }

  private:
    Clock::time_point start_;
};

std::string systemError(const std::string& what) {
    return what + ": " + std::strerror(errno);
}

// ---- Command line ----

struct Options {
    std::string link;
    std::vector<int> tags{1, 2, 3};
    double rate = 10;  // reports per second; 0 means as fast as the line allows
    long baud = 115200;
    int max_coord = 10000;
    double garbage = 0;
    double split = 0;
    double exceptions = 0;
    std::optional<uint64_t> seed;
    bool verbose = false;
};

bool parseNumber(const std::string& text, double& out) {
    char* end = nullptr;
    errno = 0;
    out = std::strtod(text.c_str(), &end);
    return !text.empty() && errno == 0 && *end == '\0' && std::isfinite(out);
}

bool parseInteger(const std::string& text, long long& out) {
    char* end = nullptr;
    errno = 0;
    out = std::strtoll(text.c_str(), &end, 10);
    return !text.empty() && errno == 0 && *end == '\0';
}

bool parseTags(const std::string& text, std::vector<int>& tags) {
    tags.clear();
    std::stringstream list(text);
    std::string item;
    while (std::getline(list, item, ',')) {
        long long tag = 0;
        if (!parseInteger(item, tag) || tag < 0 || tag > 255) {
            return false;
        }
        tags.push_back(static_cast<int>(tag));
    }
    return !tags.empty();
}

bool parseProbability(const std::string& text, double& out) {
    return parseNumber(text, out) && out >= 0 && out <= 1;
}

// Returns the options, or nothing after printing the reason (or the help text: `exit_code` 0).
std::optional<Options> parseOptions(int argc, char** argv, int& exit_code) {
    Options options;
    exit_code = 2;
    for (int i = 1; i < argc; ++i) {
        std::string name = argv[i];
        std::string value;
        bool has_value = false;
        if (const auto eq = name.find('='); name.rfind("--", 0) == 0 && eq != std::string::npos) {
            value = name.substr(eq + 1);
            name = name.substr(0, eq);
            has_value = true;
        }
        if (name == "--help" || name == "-h") {
            std::fputs(kUsage, stdout);
            exit_code = 0;
            return std::nullopt;
        }
        if (name == "--verbose") {
            options.verbose = true;
            continue;
        }
        static const std::array<std::string, 9> kWithValue{"--link",  "--tags",       "--rate",
                                                           "--baud",  "--max-coord",  "--garbage",
                                                           "--split", "--exceptions", "--seed"};
        if (std::find(kWithValue.begin(), kWithValue.end(), name) == kWithValue.end()) {
            Log::error("unknown option " + name + " (see --help)");
            return std::nullopt;
        }
        if (!has_value) {
            if (i + 1 >= argc) {
                Log::error("option " + name + " needs a value (see --help)");
                return std::nullopt;
            }
            value = argv[++i];
        }
        bool ok = true;
        double number = 0;
        long long integer = 0;
        if (name == "--link") {
            options.link = value;
            ok = !value.empty();
        } else if (name == "--tags") {
            ok = parseTags(value, options.tags);
        } else if (name == "--rate") {
            if (value == "max") {
                options.rate = 0;
            } else {
                ok = parseNumber(value, number) && number > 0 && number <= 1e6;
                options.rate = number;
            }
        } else if (name == "--baud") {
            ok = parseInteger(value, integer) && integer >= 50 && integer <= 10000000;
            options.baud = static_cast<long>(integer);
        } else if (name == "--max-coord") {
            ok = parseInteger(value, integer) && integer >= 1 && integer <= 65535;
            options.max_coord = static_cast<int>(integer);
        } else if (name == "--garbage") {
            ok = parseProbability(value, options.garbage);
        } else if (name == "--split") {
            ok = parseProbability(value, options.split);
        } else if (name == "--exceptions") {
            ok = parseProbability(value, options.exceptions);
        } else if (name == "--seed") {
            ok = parseInteger(value, integer) && integer >= 0;
            options.seed = static_cast<uint64_t>(integer);
        }
        if (!ok) {
            Log::error("invalid value \"" + value + "\" for " + name + " (see --help)");
            return std::nullopt;
        }
    }
    return options;
}

// ---- The pseudo-terminal and the optional link to its slave ----

class PseudoTerminal {
  public:
    ~PseudoTerminal() {
        if (slave_ >= 0) {
            ::close(slave_);
        }
        if (master_ >= 0) {
            ::close(master_);
        }
    }

    bool open() {
        master_ = posix_openpt(O_RDWR | O_NOCTTY | O_NONBLOCK);
        if (master_ < 0) {
            Log::error(systemError("posix_openpt failed"));
            return false;
        }
        if (grantpt(master_) != 0 || unlockpt(master_) != 0) {
            Log::error(systemError("grantpt/unlockpt failed"));
            return false;
        }
        char name[128];
        if (ptsname_r(master_, name, sizeof name) != 0) {
            Log::error(systemError("ptsname failed"));
            return false;
        }
        slave_path_ = name;
        // The simulator keeps the slave open itself: with no slave open, a pty master reports
        // hang-up on every poll and fails reads with EIO until the gateway opens the port.
        slave_ = ::open(name, O_RDWR | O_NOCTTY | O_NONBLOCK);
        if (slave_ < 0) {
            Log::error(systemError("cannot open " + slave_path_));
            return false;
        }
        // Raw once, before anybody else opens it: no echo of the requests, no line editing.
        // The gateway applies its own settings on top; they are not touched again.
        termios settings{};
        if (tcgetattr(slave_, &settings) != 0) {
            Log::error(systemError("tcgetattr failed on " + slave_path_));
            return false;
        }
        cfmakeraw(&settings);
        if (tcsetattr(slave_, TCSANOW, &settings) != 0) {
            Log::error(systemError("tcsetattr failed on " + slave_path_));
            return false;
        }
        return true;
    }

    int master() const { return master_; }
    const std::string& slavePath() const { return slave_path_; }

  private:
    int master_ = -1;
    int slave_ = -1;
    std::string slave_path_;
};

// A symbolic link to the slave, e.g. a stable /tmp/ttyPOS0 for scripts; removed on destruction
// if it still points to this simulator's slave.
class SlaveLink {
  public:
    ~SlaveLink() {
        if (path_.empty()) {
            return;
        }
        char target[256];
        const ssize_t n = readlink(path_.c_str(), target, sizeof target - 1);
        if (n >= 0 && std::string(target, static_cast<size_t>(n)) == target_) {
            ::unlink(path_.c_str());
        }
    }

    bool create(const std::string& path, const std::string& target) {
        struct stat st {};
        if (lstat(path.c_str(), &st) == 0 && !S_ISLNK(st.st_mode)) {
            Log::error(path + " exists and is not a symbolic link; not replacing it");
            return false;
        }
        // Made beside the final name and renamed over it, so the path never dangles.
        const std::string temp = path + ".tmp" + std::to_string(getpid());
        ::unlink(temp.c_str());
        if (symlink(target.c_str(), temp.c_str()) != 0) {
            Log::error(systemError("cannot create link " + temp));
            return false;
        }
        if (rename(temp.c_str(), path.c_str()) != 0) {
            Log::error(systemError("cannot create link " + path));
            ::unlink(temp.c_str());
            return false;
        }
        path_ = path;
        target_ = target;
        return true;
    }

  private:
    std::string path_;
    std::string target_;
};

// ---- The device: registers and requests ----

// What one request did: the answer to send (if any), a description for the log, and a change
// of the output mode.
struct RequestOutcome {
    std::optional<Bytes> response;
    std::string description;
    bool ignored = false;
    std::optional<uint16_t> output_mode;
};

class ModbusSlave {
  public:
    uint16_t outputMode() const { return registers_[kOutputModeRegister]; }

    // `request` has a valid CRC.
    RequestOutcome handle(const Bytes& request) {
        RequestOutcome out;
        const uint8_t unit = request[0];
        const uint8_t function = request[1];
        if (unit != kUnit && unit != 0) {
            out.ignored = true;
            out.description = "for unit " + std::to_string(unit) + ", not this slave";
            return out;
        }
        switch (function) {
            case 0x03:
                out = readRegisters(request);
                break;
            case 0x06:
                out = writeRegisters(request, modbus::be16(&request[2]), 1, &request[4]);
                break;
            case 0x10:
                out = writeMultiple(request);
                break;
            default:
                out = exception(function, 0x01, "function not supported");
        }
        if (unit == 0) {
            // Broadcast: carried out, never answered.
            out.response.reset();
            out.description += " (broadcast, no answer)";
        }
        return out;
    }

  private:
    static RequestOutcome exception(uint8_t function, uint8_t code, const std::string& why) {
        RequestOutcome out;
        out.response = modbus::withCrc({kUnit, static_cast<uint8_t>(function | 0x80), code});
        char text[96];
        std::snprintf(text, sizeof text, "exception %02X to function %02X: ", code, function);
        out.description = text + why;
        return out;
    }

    RequestOutcome readRegisters(const Bytes& request) {
        const uint16_t start = modbus::be16(&request[2]);
        const uint16_t count = modbus::be16(&request[4]);
        if (count < 1 || count > 125) {
            return exception(0x03, 0x03, "bad register count");
        }
        if (start + count > kRegisterCount) {
            return exception(0x03, 0x02, "register address out of range");
        }
        Bytes body{kUnit, 0x03, static_cast<uint8_t>(2 * count)};
        for (uint16_t i = 0; i < count; ++i) {
            modbus::putBe16(body, registers_[start + i]);
        }
        RequestOutcome out;
        out.response = modbus::withCrc(std::move(body));
        out.description = "read " + std::to_string(count) + " registers at " + reg(start);
        return out;
    }

    RequestOutcome writeMultiple(const Bytes& request) {
        const uint16_t start = modbus::be16(&request[2]);
        const uint16_t count = modbus::be16(&request[4]);
        const uint8_t byte_count = request[6];
        if (count < 1 || count > 123 || byte_count != 2 * count) {
            return exception(0x10, 0x03, "register count and byte count do not match");
        }
        return writeRegisters(request, start, count, &request[7]);
    }

    RequestOutcome writeRegisters(const Bytes& request, uint16_t start, uint16_t count,
                                  const uint8_t* values) {
        const uint8_t function = request[1];
        if (start + count > kRegisterCount) {
            return exception(function, 0x02, "register address out of range");
        }
        RequestOutcome out;
        for (uint16_t i = 0; i < count; ++i) {
            const uint16_t address = static_cast<uint16_t>(start + i);
            const uint16_t value = modbus::be16(values + 2 * i);
            if (address == kOutputModeRegister && value != kContinuousOutput &&
                value != kOutputOff) {
                return exception(function, 0x03, "output mode must be 0 or 4");
            }
        }
        std::string written;
        for (uint16_t i = 0; i < count; ++i) {
            const uint16_t address = static_cast<uint16_t>(start + i);
            const uint16_t value = modbus::be16(values + 2 * i);
            registers_[address] = value;
            if (address == kOutputModeRegister) {
                out.output_mode = value;
            }
            char text[32];
            std::snprintf(text, sizeof text, "%s0x%04X", written.empty() ? "" : " ", value);
            written += text;
        }
        out.description = "write " + reg(start) + (count > 1 ? "+" : "") + " = " + written;
        // 0x06 echoes the request; 0x10 answers with the start register and the count.
        if (function == 0x06) {
            out.response = request;
        } else {
            Bytes body{kUnit, 0x10};
            modbus::putBe16(body, start);
            modbus::putBe16(body, count);
            out.response = modbus::withCrc(std::move(body));
        }
        return out;
    }

    static std::string reg(uint16_t address) {
        char text[16];
        std::snprintf(text, sizeof text, "0x%04X", address);
        return text;
    }

    std::array<uint16_t, kRegisterCount> registers_{};
};

// ---- The report stream ----

// Smooth closed paths, one per tag: Lissajous figures around the middle of the area with
// periods of tens of seconds, so that a tag moves at walking pace on a 10 m area.
class TagPaths {
  public:
    TagPaths(const std::vector<int>& tags, int max_coord) : tags_(tags), max_(max_coord) {}

    size_t size() const { return tags_.size(); }
    int tag(size_t index) const { return tags_[index]; }

    std::pair<uint16_t, uint16_t> position(size_t index, double t) const {
        const double k = static_cast<double>(index);
        const double wx = 2 * M_PI / (20.0 + 3.0 * k);
        const double wy = 2 * M_PI / (27.0 + 2.0 * k);
        const double mid = max_ / 2.0;
        const double amplitude = max_ * (0.40 - 0.02 * std::fmod(k, 10.0));
        const double x = mid + amplitude * std::sin(wx * t + k);
        const double y = mid + amplitude * std::sin(wy * t + 0.5 * k + M_PI / 4);
        return {clamp(x), clamp(y)};
    }

  private:
    uint16_t clamp(double v) const {
        return static_cast<uint16_t>(std::lround(std::clamp(v, 0.0, static_cast<double>(max_))));
    }

    std::vector<int> tags_;
    int max_;
};

// A report frame: function 0x03, 8 registers (16 data bytes, 21 bytes with header and CRC).
//   reg 0  report sequence number      reg 4  anchors used for the fix (4)
//   reg 1  master status (0)           reg 5  X
//   reg 2  tag number (byte 8)         reg 6  Y
//   reg 3  0x0001: position valid      reg 7  Z (0)
Bytes reportFrame(uint16_t sequence, int tag, uint16_t x, uint16_t y) {
    Bytes body{kUnit, 0x03, 16};
    modbus::putBe16(body, sequence);
    modbus::putBe16(body, 0);
    modbus::putBe16(body, static_cast<uint16_t>(tag));
    modbus::putBe16(body, 0x0001);
    modbus::putBe16(body, 4);
    modbus::putBe16(body, x);
    modbus::putBe16(body, y);
    modbus::putBe16(body, 0);
    return modbus::withCrc(std::move(body));
}

constexpr size_t kReportFrameSize = 21;

// ---- Line faults ----

class FaultInjector {
  public:
    FaultInjector(const Options& options, uint64_t seed)
        : garbage_(options.garbage),
          split_(options.split),
          exceptions_(options.exceptions),
          random_(seed) {}

    bool chance(double p) { return p > 0 && std::uniform_real_distribution<>(0, 1)(random_) < p; }
    bool garbage() { return chance(garbage_); }
    bool split() { return chance(split_); }
    bool exception() { return chance(exceptions_); }

    Bytes garbageBytes() {
        Bytes bytes(std::uniform_int_distribution<size_t>(1, 8)(random_));
        for (auto& b : bytes) {
            b = static_cast<uint8_t>(std::uniform_int_distribution<int>(0, 255)(random_));
        }
        return bytes;
    }

    // Sorted distinct cut points strictly inside [begin, end).
    std::vector<size_t> cutPoints(size_t begin, size_t end) {
        std::vector<size_t> cuts;
        if (end - begin < 2) {
            return cuts;
        }
        const int pieces = std::uniform_int_distribution<int>(2, 3)(random_);
        for (int i = 1; i < pieces; ++i) {
            cuts.push_back(std::uniform_int_distribution<size_t>(begin + 1, end - 1)(random_));
        }
        std::sort(cuts.begin(), cuts.end());
        cuts.erase(std::unique(cuts.begin(), cuts.end()), cuts.end());
        return cuts;
    }

    std::chrono::microseconds pause() {
        return std::chrono::microseconds(std::uniform_int_distribution<int>(1000, 5000)(random_));
    }

  private:
    double garbage_, split_, exceptions_;
    std::mt19937_64 random_;
};

// ---- The line: paced writes to the pty master ----

// A pty has no line rate, so the writer keeps a timeline of the simulated line: every byte
// occupies one character time (10 bits at 8N1), and a frame goes out when the line is free.
class LineWriter {
  public:
    LineWriter(int fd, long baud, FaultInjector& faults, const Log& log, bool verbose)
        : fd_(fd),
          byte_time_(std::chrono::duration_cast<Clock::duration>(Seconds(10.0 / baud))),
          faults_(faults),
          log_(log),
          verbose_(verbose),
          line_free_at_(Clock::now()) {}

    // Queues `frame` for the line, not before `earliest`; garbage and splitting may be added.
    void send(const Bytes& frame, Clock::time_point earliest) {
        const auto now = Clock::now();
        auto start = std::max(earliest, line_free_at_);
        // Once far behind (a stalled process), restart the timeline rather than burst.
        if (start < now - std::chrono::milliseconds(20)) {
            start = now;
        }
        Bytes bytes;
        if (faults_.garbage()) {
            bytes = faults_.garbageBytes();
            ++garbage_count_;
            if (verbose_) {
                log_.line("fault: garbage " + modbus::hex(bytes));
            }
        }
        const size_t frame_begin = bytes.size();
        bytes.insert(bytes.end(), frame.begin(), frame.end());
        std::vector<size_t> cuts;
        if (faults_.split()) {
            cuts = faults_.cutPoints(frame_begin, bytes.size());
            if (!cuts.empty()) {
                ++split_count_;
                if (verbose_) {
                    std::string at;
                    for (size_t c : cuts) {
                        at += " " + std::to_string(c - frame_begin);
                    }
                    log_.line("fault: split " + std::to_string(frame.size()) + "-byte frame at" +
                              at);
                }
            }
        }
        cuts.push_back(bytes.size());
        size_t from = 0;
        auto due = start;
        for (size_t cut : cuts) {
            Chunk chunk{Bytes(bytes.begin() + from, bytes.begin() + cut), due};
            due += byte_time_ * static_cast<long>(cut - from);
            if (cut != bytes.size()) {
                due += faults_.pause();
            }
            pending_bytes_ += chunk.bytes.size();
            queue_.push_back(std::move(chunk));
            from = cut;
        }
        line_free_at_ = due;
    }

    // Writes what is due. Bytes that the pty cannot take now (nobody reads the slave) stay
    // queued; a pty that fails the write drops the queue.
    void flush(Clock::time_point now) {
        blocked_ = false;
        while (!queue_.empty() && queue_.front().due <= now) {
            Chunk& chunk = queue_.front();
            const ssize_t n = ::write(fd_, chunk.bytes.data(), chunk.bytes.size());
            if (n < 0) {
                if (errno == EAGAIN || errno == EINTR) {
                    blocked_ = true;
                    return;
                }
                dropped_bytes_ += pending_bytes_;
                pending_bytes_ = 0;
                queue_.clear();
                if (!write_error_logged_) {
                    log_.line(systemError("write to pty failed, dropping output"));
                    write_error_logged_ = true;
                }
                return;
            }
            write_error_logged_ = false;
            pending_bytes_ -= static_cast<size_t>(n);
            if (static_cast<size_t>(n) < chunk.bytes.size()) {
                chunk.bytes.erase(chunk.bytes.begin(), chunk.bytes.begin() + n);
                blocked_ = true;
                return;
            }
            queue_.pop_front();
        }
    }

    std::optional<Clock::time_point> nextDue() const {
        if (queue_.empty() || blocked_) {
            return std::nullopt;
        }
        return queue_.front().due;
    }
    bool blocked() const { return blocked_; }
    size_t pendingBytes() const { return pending_bytes_; }
    Clock::time_point lineFreeAt() const { return line_free_at_; }
    Clock::duration byteTime() const { return byte_time_; }
    unsigned long garbageCount() const { return garbage_count_; }
    unsigned long splitCount() const { return split_count_; }

  private:
    struct Chunk {
        Bytes bytes;
        Clock::time_point due;
    };

    int fd_;
    Clock::duration byte_time_;
    FaultInjector& faults_;
    const Log& log_;
    bool verbose_;
    Clock::time_point line_free_at_;
    std::deque<Chunk> queue_;
    size_t pending_bytes_ = 0;
    unsigned long dropped_bytes_ = 0;
    bool blocked_ = false;
    bool write_error_logged_ = false;
    unsigned long garbage_count_ = 0;
    unsigned long split_count_ = 0;
};

// The continuous output: one report per tick, round-robin over the tags.
class ReportStream {
  public:
    ReportStream(const Options& options, LineWriter& line, FaultInjector& faults, const Log& log)
        : paths_(options.tags, options.max_coord),
          rate_(options.rate),
          verbose_(options.verbose),
          line_(line),
          faults_(faults),
          log_(log) {}

    bool running() const { return running_; }

    void start(Clock::time_point now) {
        if (running_) {
            return;
        }
        running_ = true;
        started_at_ = now;
        next_at_ = now;
        next_summary_at_ = now + std::chrono::seconds(1);
        sent_ = dropped_ = 0;
        sent_in_second_ = dropped_in_second_ = 0;
        log_.line("stream: started for tags " + tagList() + " at " + rateText());
    }

    void stop() {
        if (!running_) {
            return;
        }
        running_ = false;
        log_.line("stream: stopped after " + std::to_string(sent_) + " reports (" +
                  std::to_string(dropped_) + " dropped)");
    }

    // Emits the reports that are due at `now`.
    void tick(Clock::time_point now) {
        if (!running_) {
            return;
        }
        while (now >= dueAt()) {
            if (line_.blocked() || line_.pendingBytes() > 4 * kReportFrameSize) {
                // Nobody reads the slave: a real device keeps sending into the void.
                ++dropped_;
                ++dropped_in_second_;
                advance(now);
                if (rate_ == 0) {
                    break;  // at line rate, try again on the next wake-up
                }
                continue;
            }
            emitOne(now);
            advance(now);
        }
        if (now >= next_summary_at_) {
            std::string line = "reports: " + std::to_string(sent_in_second_) +
                               " in the last second, " + std::to_string(sent_) + " in all";
            if (dropped_in_second_ > 0) {
                line += ", " + std::to_string(dropped_in_second_) + " dropped (slave not read)";
            }
            if (line_.garbageCount() + line_.splitCount() + exception_count_ > 0) {
                line += "; faults so far: " + std::to_string(line_.garbageCount()) + " garbage, " +
                        std::to_string(line_.splitCount()) + " split, " +
                        std::to_string(exception_count_) + " exceptions";
            }
            log_.line(line);
            sent_in_second_ = dropped_in_second_ = 0;
            next_summary_at_ += std::chrono::seconds(1);
            if (next_summary_at_ <= now) {
                next_summary_at_ = now + std::chrono::seconds(1);
            }
        }
    }

    // When the stream next needs the loop to wake up.
    std::optional<Clock::time_point> nextWake() const {
        if (!running_) {
            return std::nullopt;
        }
        return std::min(dueAt(), next_summary_at_);
    }

  private:
    // At line rate a report is made as soon as the line is about to be free; otherwise on the
    // rate's clock.
    Clock::time_point dueAt() const {
        if (rate_ == 0) {
            return line_.lineFreeAt() - std::chrono::milliseconds(1);
        }
        return next_at_;
    }

    void advance(Clock::time_point now) {
        if (rate_ == 0) {
            next_at_ = now;
            return;
        }
        next_at_ += std::chrono::duration_cast<Clock::duration>(Seconds(1.0 / rate_));
        if (next_at_ < now - std::chrono::seconds(1)) {
            next_at_ = now;  // fell far behind: do not make up for it in a burst
        }
    }

    void emitOne(Clock::time_point now) {
        const auto earliest = rate_ == 0 ? now : next_at_;
        if (faults_.exception()) {
            const Bytes exception = modbus::withCrc({kUnit, 0x83, 0x04});
            ++exception_count_;
            if (verbose_) {
                log_.line("fault: exception " + modbus::hex(exception));
            }
            line_.send(exception, earliest);
        }
        const size_t index = next_tag_;
        next_tag_ = (next_tag_ + 1) % paths_.size();
        const double t = Seconds(now - started_at_).count();
        const auto [x, y] = paths_.position(index, t);
        const Bytes frame = reportFrame(sequence_++, paths_.tag(index), x, y);
        line_.send(frame, earliest);
        ++sent_;
        ++sent_in_second_;
        if (verbose_) {
            log_.line("tx: " + modbus::hex(frame) + " (report tag " +
                      std::to_string(paths_.tag(index)) + " x=" + std::to_string(x) +
                      " y=" + std::to_string(y) + ")");
        }
    }

    std::string tagList() const {
        std::string list;
        for (size_t i = 0; i < paths_.size(); ++i) {
            list += (i ? "," : "") + std::to_string(paths_.tag(i));
        }
        return list;
    }

    std::string rateText() const {
        if (rate_ == 0) {
            const double per_second =
                1.0 / (Seconds(line_.byteTime()).count() * static_cast<double>(kReportFrameSize));
            return "line rate (about " + std::to_string(std::lround(per_second)) + " reports/s)";
        }
        std::ostringstream text;
        text << rate_ << " reports/s";
        return text.str();
    }

    TagPaths paths_;
    double rate_;
    bool verbose_;
    LineWriter& line_;
    FaultInjector& faults_;
    const Log& log_;
    bool running_ = false;
    Clock::time_point started_at_{};
    Clock::time_point next_at_{};
    Clock::time_point next_summary_at_{};
    size_t next_tag_ = 0;
    uint16_t sequence_ = 0;
    unsigned long sent_ = 0, dropped_ = 0, exception_count_ = 0;
    unsigned long sent_in_second_ = 0, dropped_in_second_ = 0;
};

// ---- The simulator: one thread, one poll loop ----

class Simulator {
  public:
    Simulator(const Options& options, int master, int signal_fd, uint64_t seed)
        : master_(master),
          signal_fd_(signal_fd),
          faults_(options, seed),
          line_(master, options.baud, faults_, log_, options.verbose),
          stream_(options, line_, faults_, log_) {}

    int run() {
        for (;;) {
            pollfd fds[2] = {{master_, POLLIN, 0}, {signal_fd_, POLLIN, 0}};
            if (line_.blocked()) {
                fds[0].events |= POLLOUT;
            }
            timespec timeout = timeoutUntilNextEvent();
            const int ready = ppoll(fds, 2, &timeout, nullptr);
            if (ready < 0 && errno != EINTR) {
                Log::error(systemError("poll failed"));
                return 1;
            }
            if (fds[1].revents & POLLIN) {
                signalfd_siginfo info{};
                if (::read(signal_fd_, &info, sizeof info) == sizeof info) {
                    log_.line(std::string("stopping on SIG") + sigabbrev_np(info.ssi_signo));
                    stream_.stop();
                    return 0;
                }
            }
            const auto now = Clock::now();
            if (fds[0].revents & POLLIN) {
                receive(now);
            }
            if (framer_.hasPending() && now - last_rx_ >= kInterFrameGap) {
                handle(framer_.flushIdle(), now);
            }
            stream_.tick(now);
            line_.flush(Clock::now());
        }
    }

  private:
    timespec timeoutUntilNextEvent() const {
        const auto now = Clock::now();
        auto wake = now + std::chrono::seconds(1);
        if (auto due = line_.nextDue()) {
            wake = std::min(wake, *due);
        }
        if (auto due = stream_.nextWake()) {
            wake = std::min(wake, *due);
        }
        if (framer_.hasPending()) {
            wake = std::min(wake, last_rx_ + kInterFrameGap);
        }
        const auto wait = std::max(Clock::duration::zero(), wake - now);
        const auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(wait).count();
        return timespec{static_cast<time_t>(ns / 1000000000), static_cast<long>(ns % 1000000000)};
    }

    void receive(Clock::time_point now) {
        uint8_t buffer[512];
        const ssize_t n = ::read(master_, buffer, sizeof buffer);
        if (n <= 0) {
            return;  // EAGAIN, or EIO while the slave is being reopened: nothing to take
        }
        last_rx_ = now;
        handle(framer_.feed(buffer, static_cast<size_t>(n)), now);
    }

    void handle(const std::vector<modbus::RequestFramer::Event>& events, Clock::time_point now) {
        using Kind = modbus::RequestFramer::Event::Kind;
        for (const auto& event : events) {
            if (event.kind == Kind::Discarded) {
                log_.line("ignored: " + std::to_string(event.bytes.size()) + " bytes, " +
                          event.reason + ": " + modbus::hex(event.bytes));
                continue;
            }
            const RequestOutcome outcome = slave_.handle(event.bytes);
            if (outcome.ignored) {
                log_.line("ignored: request " + outcome.description + ": " +
                          modbus::hex(event.bytes));
                continue;
            }
            log_.line("rx: " + modbus::hex(event.bytes) + " (" + outcome.description + ")");
            if (outcome.response) {
                line_.send(*outcome.response, now);
                log_.line("tx: " + modbus::hex(*outcome.response) + " (response)");
            }
            if (outcome.output_mode == kContinuousOutput) {
                stream_.start(now);
            } else if (outcome.output_mode == kOutputOff) {
                stream_.stop();
            }
        }
        line_.flush(Clock::now());
    }

    int master_;
    int signal_fd_;
    Log log_;
    FaultInjector faults_;
    LineWriter line_;
    ReportStream stream_;
    ModbusSlave slave_;
    modbus::RequestFramer framer_;
    Clock::time_point last_rx_{};
};

}  // namespace

int main(int argc, char** argv) {
    int exit_code = 0;
    const auto options = parseOptions(argc, argv, exit_code);
    if (!options) {
        return exit_code;
    }

    // Signals arrive through a descriptor, so the loop handles them like any other event. A
    // process started in the background of a script inherits SIGINT ignored, and an ignored
    // signal never reaches the descriptor: take the default disposition back first.
    signal(SIGINT, SIG_DFL);
    signal(SIGTERM, SIG_DFL);
    sigset_t stop_signals;
    sigemptyset(&stop_signals);
    sigaddset(&stop_signals, SIGINT);
    sigaddset(&stop_signals, SIGTERM);
    sigprocmask(SIG_BLOCK, &stop_signals, nullptr);
    const int signal_fd = signalfd(-1, &stop_signals, SFD_CLOEXEC);
    if (signal_fd < 0) {
        Log::error(systemError("signalfd failed"));
        return 1;
    }

    PseudoTerminal pty;
    if (!pty.open()) {
        return 1;
    }
    Log::bare("slave: " + pty.slavePath());
    SlaveLink link;
    if (!options->link.empty()) {
        if (!link.create(options->link, pty.slavePath())) {
            return 1;
        }
        Log::bare("link: " + options->link + " -> " + pty.slavePath());
    }
    const uint64_t seed = options->seed ? *options->seed : std::random_device{}();
    Log::bare("unit 1, " + std::to_string(options->baud) + " baud 8N1, seed " +
              std::to_string(seed) + "; waiting for requests");

    Simulator simulator(*options, pty.master(), signal_fd, seed);
    const int status = simulator.run();
    ::close(signal_fd);
    return status;
}
