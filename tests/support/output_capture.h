#pragma once

// Collects what the code under test writes to std::cout and std::cerr, line by line, while still
// passing it through to the real streams. Lines are assembled per writing thread, so that lines
// printed at the same time by several threads (the listener, the worker, the library's threads)
// never run into each other.

#include <chrono>
#include <condition_variable>
#include <functional>
#include <iostream>
#include <map>
#include <mutex>
#include <streambuf>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

namespace test_support {

using namespace std::chrono_literals;

inline constexpr auto kPatience = std::chrono::seconds(30);

// Polls a condition that nothing signals until it holds or the patience runs out.
inline bool eventually(const std::function<bool()>& condition,
                       std::chrono::milliseconds patience = kPatience) {
    const auto deadline = std::chrono::steady_clock::now() + patience;
    while (!condition()) {
        if (std::chrono::steady_clock::now() >= deadline) {
            return false;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return true;
}

class LineCollector : public std::streambuf {
  public:
    explicit LineCollector(std::streambuf* passthrough) : passthrough_(passthrough) {}

    // From now on, a thread that writes text containing `needle` is held up for a while before
    // the text is taken in: it widens the gap between a line and what its writer does next.
    void stall_writes_of(const std::string& needle, std::chrono::milliseconds how_long) {
        std::lock_guard<std::mutex> lock(mutex_);
        stall_needle_ = needle;
        stall_for_ = how_long;
    }

    std::vector<std::string> lines() const {
        std::lock_guard<std::mutex> lock(mutex_);
        return lines_;
    }

    // Every whole line so far, each followed by its line end.
    std::string text() const {
        std::lock_guard<std::mutex> lock(mutex_);
        std::string all;
        for (const auto& line : lines_) {
            all += line;
            all += '\n';
        }
        return all;
    }

    // Forgets the lines so far: what follows is what a check looks at.
    void clear() {
        std::lock_guard<std::mutex> lock(mutex_);
        lines_.clear();
    }

    std::size_t count(const std::string& line) const {
        std::lock_guard<std::mutex> lock(mutex_);
        std::size_t n = 0;
        for (const auto& l : lines_) {
            n += l == line ? 1 : 0;
        }
        return n;
    }

    // Waits until the lines seen so far satisfy the predicate (tested whenever a line is added).
    bool wait_until(const std::function<bool(const std::vector<std::string>&)>& done,
                    std::chrono::milliseconds patience = kPatience) const {
        std::unique_lock<std::mutex> lock(mutex_);
        return changed_.wait_for(lock, patience, [&] { return done(lines_); });
    }

    bool wait_for_line(const std::string& line, std::size_t times = 1,
                       std::chrono::milliseconds patience = kPatience) const {
        return wait_until(
            [&](const std::vector<std::string>& lines) {
                std::size_t n = 0;
                for (const auto& l : lines) {
                    n += l == line ? 1 : 0;
                }
                return n >= times;
            },
            patience);
    }

    // True as soon as a line holds `needle`.
    bool wait_for_text(const std::string& needle,
                       std::chrono::milliseconds patience = kPatience) const {
        return wait_until(
            [&](const std::vector<std::string>& lines) {
                for (const auto& l : lines) {
                    if (l.find(needle) != std::string::npos) {
                        return true;
                    }
                }
                return false;
            },
            patience);
    }

    // The first line that begins with the prefix, or an empty string after the patience ran out.
    std::string wait_for_prefix(const std::string& prefix,
                                std::chrono::milliseconds patience = kPatience) const {
        std::string found;
        wait_until(
            [&](const std::vector<std::string>& lines) {
                for (const auto& l : lines) {
                    if (l.rfind(prefix, 0) == 0) {
                        found = l;
                        return true;
                    }
                }
                return false;
            },
            patience);
        return found;
    }

  protected:
    int_type overflow(int_type ch) override {
        if (traits_type::eq_int_type(ch, traits_type::eof())) {
            return traits_type::not_eof(ch);
        }
        const char c = traits_type::to_char_type(ch);
        append(&c, 1);
        return ch;
    }

    std::streamsize xsputn(const char* s, std::streamsize n) override {
        append(s, n);
        return n;
    }

    int sync() override {
        std::lock_guard<std::mutex> lock(mutex_);
        return passthrough_->pubsync();
    }

  private:
    void append(const char* s, std::streamsize n) {
        std::chrono::milliseconds stall{0};
        {
            std::lock_guard<std::mutex> lock(mutex_);
            if (!stall_needle_.empty() &&
                std::string_view(s, static_cast<std::size_t>(n)).find(stall_needle_) !=
                    std::string_view::npos) {
                stall = stall_for_;
            }
        }
        std::this_thread::sleep_for(stall);
        {
            std::lock_guard<std::mutex> lock(mutex_);
            passthrough_->sputn(s, n);
            std::string& partial = partial_[std::this_thread::get_id()];
            for (std::streamsize i = 0; i < n; ++i) {
                if (s[i] == '\n') {
                    lines_.push_back(std::move(partial));
                    partial.clear();
                } else {
                    partial.push_back(s[i]);
                }
            }
        }
        changed_.notify_all();
    }

    std::streambuf* passthrough_;
    mutable std::mutex mutex_;
    mutable std::condition_variable changed_;
    std::map<std::thread::id, std::string> partial_;
    std::vector<std::string> lines_;
    std::string stall_needle_;
    std::chrono::milliseconds stall_for_{0};
};

// Redirects both streams for its lifetime. Create it before anything that prints from its own
// threads and let it go after those are gone.
class OutputCapture {
  public:
    OutputCapture()
        : out(std::cout.rdbuf()),
          err(std::cerr.rdbuf()),
          saved_out_(std::cout.rdbuf(&out)),
          saved_err_(std::cerr.rdbuf(&err)) {}

    ~OutputCapture() {
        std::cout.rdbuf(saved_out_);
        std::cerr.rdbuf(saved_err_);
    }

    OutputCapture(const OutputCapture&) = delete;
    OutputCapture& operator=(const OutputCapture&) = delete;

    LineCollector out;
    LineCollector err;

  private:
    std::streambuf* saved_out_;
    std::streambuf* saved_err_;
};

}  // namespace test_support
