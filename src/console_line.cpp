#include "console_line.h"

#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <nlohmann/json.hpp>

namespace {

// Whether descriptor `fd` is the stream systemd connected to the journal: JOURNAL_STREAM names its
// device and inode ("8:1234"); a descriptor redirected elsewhere does not match.
bool goes_to_journal(int fd) {
    const char* stream = std::getenv("JOURNAL_STREAM");
    unsigned long device = 0;
    unsigned long inode = 0;
    struct stat status {};
    return stream != nullptr && std::sscanf(stream, "%lu:%lu", &device, &inode) == 2 &&
           ::fstat(fd, &status) == 0 && status.st_dev == device && status.st_ino == inode;
}

// JSON quoting escapes U+0000 to U+001F only; U+007F to U+009F are control characters too, and
// U+0085 ends a line for some readers of logs.
std::string quoted(const std::string& text) {
    using json = nlohmann::json;
    const std::string dumped = json(text).dump(-1, ' ', false, json::error_handler_t::replace);
    std::string result;
    result.reserve(dumped.size());
    for (size_t k = 0; k < dumped.size(); ++k) {
        const auto c = static_cast<unsigned char>(dumped[k]);
        if (c == 0x7F) {
            result += "\\u007f";
        } else if (c == 0xC2 && k + 1 < dumped.size() &&
                   static_cast<unsigned char>(dumped[k + 1]) <= 0x9F) {
            static const char hex[] = "0123456789abcdef";
            const auto low = static_cast<unsigned char>(dumped[k + 1]);
            result += "\\u00";
            result += hex[low >> 4];
            result += hex[low & 0xF];
            ++k;
        } else {
            result += dumped[k];
        }
    }
    return result;
}

}  // namespace

std::string_view journal_prefix(const std::ostream& stream, LinePriority priority) {
    // Decided once: the descriptors the gateway was started with do not change.
    static const bool out_to_journal = goes_to_journal(1);
    static const bool err_to_journal = goes_to_journal(2);
    const bool to_journal =
        (&stream == &std::cout && out_to_journal) || (&stream == &std::cerr && err_to_journal);
    if (!to_journal) {
        return {};
    }
    switch (priority) {
        case LinePriority::error:
            return "<3>";
        case LinePriority::warning:
            return "<4>";
        case LinePriority::info:
            return "<6>";
        case LinePriority::debug:
            return "<7>";
    }
    return {};
}

std::string with_journal_prefix(const std::ostream& stream, LinePriority priority,
                                const std::string& text) {
    const std::string_view prefix = journal_prefix(stream, priority);
    std::string line;
    line.reserve(prefix.size() + text.size() + 1);
    line += prefix;
    for (const char c : text) {
        line += c;
        if (c == '\n') {
            line += prefix;  // journald reads every line on its own
        }
    }
    line += '\n';
    return line;
}

std::string quoted_for_log(const std::string& text, std::size_t max_bytes) {
    if (text.size() <= max_bytes) {
        return quoted(text);
    }
    return quoted(text.substr(0, max_bytes)) + "…（共 " + std::to_string(text.size()) + " 字节）";
}

std::string cut_for_log(std::string_view text, std::size_t max_bytes) {
    if (text.size() <= max_bytes) {
        return std::string(text);
    }
    std::size_t end = max_bytes;
    // Back to the start of a UTF-8 sequence: continuation bytes are 10xxxxxx.
    while (end > 0 && (static_cast<unsigned char>(text[end]) & 0xC0) == 0x80) {
        --end;
    }
    return std::string(text.substr(0, end)) + "…（共 " + std::to_string(text.size()) + " 字节）";
}

std::string dropped_lines_line(std::size_t dropped) {
    return "警告：输出受阻期间丢弃了 " + std::to_string(dropped) + " 行输出。";
}

bool OutputLineQueue::push(int fd, std::string bytes) {
    // One line always fits into an empty queue, however long: it was cut to a bound already.
    if (!lines_.empty() && bytes_ + bytes.size() > max_bytes_) {
        if (lines_.back().dropped == 0) {
            lines_.push_back({-1, {}, 0});
        }
        ++lines_.back().dropped;
        return false;
    }
    bytes_ += bytes.size();
    lines_.push_back({fd, std::move(bytes)});
    return true;
}

std::vector<OutputLineQueue::Line> OutputLineQueue::take() {
    std::vector<Line> lines;
    lines.swap(lines_);  // no allocation: the writer must get by when memory runs out
    bytes_ = 0;
    return lines;
}

OutputWriter::OutputWriter(Sink sink, std::size_t max_bytes)
    : sink_(std::move(sink)), queue_(max_bytes) {
    thread_.start([this] { run(); });
}

OutputWriter::~OutputWriter() {
    thread_.stop();
}

void OutputWriter::print(int fd, std::string bytes) {
    bool wake = false;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        if (!queue_.push(fd, std::move(bytes))) {
            ++dropped_total_;
            return;
        }
        wake = waiting_ || (gathering_ && queue_.bytes() >= kBatchBytes);
    }
    // A writer that is writing or gathering takes this line with its next batch: no wake-up to
    // pay for.
    if (wake) {
        changed_.notify_one();
    }
}

bool OutputWriter::drain(std::chrono::milliseconds stuck, std::chrono::milliseconds patience) {
    const auto deadline = std::chrono::steady_clock::now() + patience;
    std::unique_lock<std::mutex> lock(mutex_);
    ++drains_;
    changed_.notify_all();  // a gathering writer writes at once
    struct Done {
        ~Done() { --drains; }
        std::size_t& drains;
    } done{drains_};
    for (;;) {
        if (queue_.empty() && !writing_) {
            return true;
        }
        const std::size_t writes = writes_done_;
        const auto until = std::min(deadline, std::chrono::steady_clock::now() + stuck);
        progressed_.wait_until(lock, until, [&] { return writes_done_ != writes; });
        if (writes_done_ == writes || std::chrono::steady_clock::now() >= deadline) {
            return queue_.empty() && !writing_;
        }
    }
}

std::size_t OutputWriter::droppedTotal() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return dropped_total_;
}

void OutputWriter::run() {
    // The stop signals are taken by a thread of their own; one delivered here would end the
    // process without its stop sequence.
    sigset_t all;
    sigfillset(&all);
    pthread_sigmask(SIG_BLOCK, &all, nullptr);
    std::unique_lock<std::mutex> lock(mutex_);
    for (;;) {
        waiting_ = true;
        changed_.wait(lock, [this] { return thread_.stopping() || !queue_.empty(); });
        waiting_ = false;
        if (queue_.empty()) {
            return;  // quitting with everything written
        }
        // Close behind the last write: more lines are likely on their way.
        const auto now = std::chrono::steady_clock::now();
        if (last_write_ && now - *last_write_ < kBatchAge) {
            gathering_ = true;
            changed_.wait_until(lock, now + kBatchAge, [this] {
                return thread_.stopping() || drains_ > 0 || queue_.bytes() >= kBatchBytes;
            });
            gathering_ = false;
        }
        std::vector<OutputLineQueue::Line> lines = queue_.take();
        writing_ = true;
        lock.unlock();
        write(lines);
        lock.lock();
        last_write_ = std::chrono::steady_clock::now();
        writing_ = false;
        ++writes_done_;
        progressed_.notify_all();
    }
}

void OutputWriter::write(std::vector<OutputLineQueue::Line>& lines) {
    for (OutputLineQueue::Line& line : lines) {
        if (line.dropped > 0) {
            line.fd = 2;
            try {
                line.bytes = with_journal_prefix(std::cerr, LinePriority::warning,
                                                 dropped_lines_line(line.dropped));
            } catch (const std::bad_alloc&) {
                line.bytes.clear();  // the count goes unsaid rather than the writer down
            }
        }
    }
    // Consecutive lines of one descriptor in one write: a backlog costs few system calls, and a
    // line alone is written (and so reaches the output) as soon as it was printed.
    std::string batch;
    std::size_t first = 0;
    for (std::size_t k = 0; k < lines.size(); ++k) {
        if (k + 1 < lines.size() && lines[k + 1].fd == lines[k].fd) {
            continue;
        }
        if (first == k) {
            sink_(lines[k].fd, lines[k].bytes);
        } else {
            try {
                batch.clear();
                for (std::size_t j = first; j <= k; ++j) {
                    batch += lines[j].bytes;
                }
                sink_(lines[k].fd, batch);
            } catch (const std::bad_alloc&) {
                for (std::size_t j = first; j <= k; ++j) {
                    sink_(lines[j].fd, lines[j].bytes);
                }
            }
        }
        first = k + 1;
    }
}

void write_to_descriptor(int fd, std::string_view bytes) {
    while (!bytes.empty()) {
        const ssize_t n = ::write(fd, bytes.data(), bytes.size());
        if (n > 0) {
            bytes.remove_prefix(static_cast<std::size_t>(n));
        } else if (n < 0 && errno == EAGAIN) {
            pollfd writable{fd, POLLOUT, 0};
            ::poll(&writable, 1, -1);  // an output someone else made non-blocking
        } else if (!(n < 0 && errno == EINTR)) {
            return;  // closed or broken: the line has nowhere to go
        }
    }
}

namespace {

std::atomic<OutputWriter*> g_output_writer{nullptr};

}  // namespace

void start_output_writer() {
    if (g_output_writer.load() != nullptr) {
        return;
    }
    // What went out through the streams so far goes first.
    std::cout.flush();
    std::cerr.flush();
    g_output_writer.store(new OutputWriter(write_to_descriptor));
}

bool drain_output_lines(std::chrono::milliseconds stuck, std::chrono::milliseconds patience) {
    OutputWriter* writer = g_output_writer.load();
    return writer == nullptr || writer->drain(stuck, patience);
}

void emit_line(std::ostream& stream, std::string line) {
    if (OutputWriter* writer = g_output_writer.load(std::memory_order_acquire)) {
        if (&stream == &std::cout || &stream == &std::cerr) {
            writer->print(&stream == &std::cout ? 1 : 2, std::move(line));
            return;
        }
    }
    stream << line << std::flush;
}
