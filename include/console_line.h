#pragma once

// The gateway's output: every step and every failure is one line on standard output or standard
// error, written whole, with the syslog priority prefix ("<3>") when that stream goes to the
// journal, and with every quoted value and foreign text cut to a bound, whatever a sender sent.

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <functional>
#include <iostream>
#include <mutex>
#include <optional>
#include <ostream>
#include <sstream>
#include <string>
#include <string_view>
#include <vector>

#include "named_thread.h"

// The syslog priorities the lines carry in the journal.
enum class LinePriority { error = 3, warning = 4, info = 6, debug = 7 };

// "<N>" when `stream` is std::cout or std::cerr and its descriptor is the one systemd connected to
// the journal (JOURNAL_STREAM); empty otherwise, so that a terminal or a file sees the lines as
// they are.
std::string_view journal_prefix(const std::ostream& stream, LinePriority priority);

// `text` and a line end, each of its lines (it may hold line ends of its own) behind the journal
// prefix when there is one.
std::string with_journal_prefix(const std::ostream& stream, LinePriority priority,
                                const std::string& text);

// A whole line (prefix and line end included) onto `stream`: into the output writer's queue when
// one runs and `stream` is std::cout or std::cerr, else written and flushed at once.
void emit_line(std::ostream& stream, std::string line);

// Writes one whole line in a single write: the prefix, the parts, a line end, then a flush.
// Several threads print (the serial listener, the MQTT library's threads, the worker, the main
// thread); a line written piece by piece can be torn apart by another thread's line.
template <typename... Parts>
void print_line_as(std::ostream& stream, LinePriority priority, const Parts&... parts) {
    std::ostringstream line;
    (line << ... << parts);
    emit_line(stream, with_journal_prefix(stream, priority, line.str()));
}

// Each of the gateway's own lines names its priority where it is printed; the stream follows
// from it (errors and warnings on standard error, the rest on standard output), never the other
// way round.

// The gateway cannot do what it was asked or meant to do.
template <typename... Parts>
void print_error(const Parts&... parts) {
    print_line_as(std::cerr, LinePriority::error, parts...);
}

// Something is not as it should be, but the gateway goes on as planned.
template <typename... Parts>
void print_warning(const Parts&... parts) {
    print_line_as(std::cerr, LinePriority::warning, parts...);
}

// A step as planned: started, connected, bound, stopped.
template <typename... Parts>
void print_info(const Parts&... parts) {
    print_line_as(std::cout, LinePriority::info, parts...);
}

// A line per request or per report: kept out of the journal by the unit's LogLevelMax=info.
template <typename... Parts>
void print_chatter(const Parts&... parts) {
    print_line_as(std::cout, LinePriority::debug, parts...);
}

// The text quoted as a JSON string, safe for any bytes (invalid UTF-8 becomes U+FFFD, control
// characters are escaped) and cut after `max_bytes`, with the full length given, so that one line
// stays one readable line.
std::string quoted_for_log(const std::string& text, std::size_t max_bytes = 120);

// A text from elsewhere (a library's error message, which may quote what a sender sent) cut after
// `max_bytes`, at a character boundary, with the full length given.
std::string cut_for_log(std::string_view text, std::size_t max_bytes = 300);

// ---- The output writer ----
//
// A standard output that does not move (a stalled journald, a pipe nobody reads, a terminal
// stopped with Ctrl-S) must not stop the thread that prints: the listener, the library's threads
// and the stop sequence go on. While the writer runs, the lines of std::cout and std::cerr wait
// in a bounded queue that one thread drains, in order, each line whole; what does not fit is
// dropped and counted, and one line says how many once the output moves again.

// The line that follows a blocked output, for `dropped` lines lost meanwhile.
std::string dropped_lines_line(std::size_t dropped);

// The lines waiting for the output, oldest first, up to `max_bytes` in all. Not locked: the
// writer guards it.
class OutputLineQueue {
  public:
    // A line for descriptor `fd`, or, with `dropped` > 0, where that many lines were dropped.
    struct Line {
        int fd;
        std::string bytes;
        std::size_t dropped = 0;
    };

    explicit OutputLineQueue(std::size_t max_bytes) : max_bytes_(max_bytes) {}

    // Queues the line; false, and counted in the place of the line, when it does not fit beside
    // those waiting.
    bool push(int fd, std::string bytes);
    // Every line waiting, oldest first; the queue is then empty.
    std::vector<Line> take();
    bool empty() const { return lines_.empty(); }
    std::size_t bytes() const { return bytes_; }

  private:
    std::size_t max_bytes_;
    std::size_t bytes_ = 0;
    std::vector<Line> lines_;
};

class OutputWriter {
  public:
    // Writes all the bytes to the descriptor; may block for as long as the output does.
    using Sink = std::function<void(int fd, std::string_view bytes)>;

    static constexpr std::size_t kDefaultMaxBytes = 1 << 20;
    // Lines that follow the last write this closely are gathered for this long, or until this
    // many bytes wait, and written together: a busy gateway wakes the writer once a batch, not
    // once a line. A line after a quiet spell is written at once.
    static constexpr std::chrono::milliseconds kBatchAge{20};
    static constexpr std::size_t kBatchBytes = std::size_t{16} * 1024;

    explicit OutputWriter(Sink sink, std::size_t max_bytes = kDefaultMaxBytes);
    // Writes what is queued, then ends its thread: the sink must return.
    ~OutputWriter();

    OutputWriter(const OutputWriter&) = delete;
    OutputWriter& operator=(const OutputWriter&) = delete;

    // Queues one whole line for the descriptor (1 or 2); never waits for the output.
    void print(int fd, std::string bytes);

    // Waits until every line queued so far is written; gives up, false, once the output has not
    // moved for `stuck` or `patience` has passed.
    bool drain(std::chrono::milliseconds stuck, std::chrono::milliseconds patience);

    // The lines dropped since the start.
    std::size_t droppedTotal() const;

  private:
    void run();
    void write(std::vector<OutputLineQueue::Line>& lines);

    Sink sink_;
    mutable std::mutex mutex_;
    std::condition_variable changed_;
    std::condition_variable progressed_;
    OutputLineQueue queue_;
    std::size_t dropped_total_ = 0;
    std::size_t writes_done_ = 0;  // moves on with every write that returned
    bool writing_ = false;
    bool waiting_ = false;    // for a line, with nothing queued
    bool gathering_ = false;  // lines queued, waiting for more of them (kBatchAge)
    std::size_t drains_ = 0;  // drain() calls under way: nothing is gathered for them
    std::optional<std::chrono::steady_clock::time_point> last_write_;
    NamedThread thread_{"output", [this] {
                            std::lock_guard<std::mutex> lock(mutex_);
                            changed_.notify_all();
                        }};
};

// Writes all the bytes to descriptor `fd`, waiting as long as it takes; gives up on an error
// other than an interruption (a closed output).
void write_to_descriptor(int fd, std::string_view bytes);

// From now on the lines of std::cout and std::cerr go through one output writer of the process
// (never destroyed: a thread may print while the process exits).
void start_output_writer();

// Waits, briefly, for the process's output writer to write what is queued (at exit); true when
// there is no writer or it wrote everything.
bool drain_output_lines(std::chrono::milliseconds stuck = std::chrono::milliseconds(100),
                        std::chrono::milliseconds patience = std::chrono::milliseconds(300));
