#pragma once

#include <stdio.h>
#include <stdlib.h>
#include <unistd.h>

#include <chrono>
#include <iostream>
#include <string>
#include <thread>

// Redirects one standard descriptor (1 or 2) into an unlinked temporary file for its lifetime,
// so that the lines written by any thread can be read back, also while they are still coming.
class OutputCapture {
  public:
    explicit OutputCapture(int fd) : fd_(fd) {
        flushAll();
        char path[] = "/tmp/gateway-capture-XXXXXX";
        file_ = ::mkstemp(path);
        ::unlink(path);
        saved_ = ::dup(fd_);
        ::dup2(file_, fd_);
    }
    ~OutputCapture() {
        release();
        ::close(file_);
    }
    OutputCapture(const OutputCapture&) = delete;
    OutputCapture& operator=(const OutputCapture&) = delete;

    // Everything written so far.
    std::string text() const {
        flushAll();
        std::string content;
        char chunk[4096];
        off_t offset = 0;
        ssize_t n;
        while ((n = ::pread(file_, chunk, sizeof(chunk), offset)) > 0) {
            content.append(chunk, static_cast<size_t>(n));
            offset += n;
        }
        return content;
    }

    // True as soon as `needle` has been written, false if it has not within `timeout`.
    bool waitFor(const std::string& needle, std::chrono::milliseconds timeout) const {
        const auto deadline = std::chrono::steady_clock::now() + timeout;
        while (text().find(needle) == std::string::npos) {
            if (std::chrono::steady_clock::now() >= deadline) {
                return false;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        }
        return true;
    }

    // Puts the descriptor back and returns what was written.
    std::string release() {
        if (saved_ >= 0) {
            flushAll();
            ::dup2(saved_, fd_);
            ::close(saved_);
            saved_ = -1;
        }
        return text();
    }

  private:
    static void flushAll() {
        std::cout.flush();
        std::cerr.flush();
        ::fflush(nullptr);
    }

    int fd_;
    int file_ = -1;
    int saved_ = -1;
};
