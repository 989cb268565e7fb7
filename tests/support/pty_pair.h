#pragma once

#include <fcntl.h>
#include <poll.h>
#include <stdlib.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstring>
#include <stdexcept>
#include <string>
#include <vector>

namespace test_support {

// A pseudo-terminal standing in for the positioning master: the test holds the master side and
// hands the slave path to SerialPort. The test also keeps a slave descriptor of its own, never
// read, to see whether the port's listener has consumed what the test wrote.
class PtyPair {
  public:
    PtyPair() {
        master_ = posix_openpt(O_RDWR | O_NOCTTY);
        if (master_ < 0 || grantpt(master_) != 0 || unlockpt(master_) != 0) {
            fail("posix_openpt/grantpt/unlockpt");
        }
        char name[128];
        if (ptsname_r(master_, name, sizeof(name)) != 0) {
            fail("ptsname_r");
        }
        slave_path_ = name;
        slave_ = ::open(name, O_RDWR | O_NOCTTY | O_NONBLOCK);
        if (slave_ < 0) {
            fail("open slave");
        }
    }
    ~PtyPair() {
        closeMaster();
        if (slave_ >= 0) {
            ::close(slave_);
        }
    }
    PtyPair(const PtyPair&) = delete;
    PtyPair& operator=(const PtyPair&) = delete;

    const std::string& slavePath() const { return slave_path_; }
    // The test's own slave descriptor: shares the line settings with the port's descriptor.
    int slaveFd() const { return slave_; }

    // Puts `bytes` on the line towards the port, in one write.
    void write(const std::vector<uint8_t>& bytes) const {
        const ssize_t n = ::write(master_, bytes.data(), bytes.size());
        if (n != static_cast<ssize_t>(bytes.size())) {
            fail("write to master");
        }
    }

    // Up to `count` bytes that the port wrote, waiting at most `timeout` for them.
    std::vector<uint8_t> read(size_t count, std::chrono::milliseconds timeout) const {
        std::vector<uint8_t> got;
        const auto deadline = std::chrono::steady_clock::now() + timeout;
        while (got.size() < count) {
            const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
                deadline - std::chrono::steady_clock::now());
            if (left.count() <= 0 || !readable(master_, static_cast<int>(left.count()))) {
                break;
            }
            uint8_t chunk[512];
            const ssize_t n = ::read(master_, chunk, std::min(sizeof(chunk), count - got.size()));
            if (n <= 0) {
                break;
            }
            got.insert(got.end(), chunk, chunk + n);
        }
        return got;
    }

    // True once the port has read everything the test wrote (the slave has no input waiting).
    bool waitUntilDrained(std::chrono::milliseconds timeout) const {
        const auto deadline = std::chrono::steady_clock::now() + timeout;
        while (std::chrono::steady_clock::now() < deadline) {
            if (!readable(slave_, 0)) {
                return true;
            }
            ::usleep(5000);
        }
        return false;
    }

    // Hangs up the line: reads on the slave then fail with EIO.
    void closeMaster() {
        if (master_ >= 0) {
            ::close(master_);
            master_ = -1;
        }
    }

  private:
    static bool readable(int fd, int timeout_ms) {
        pollfd pfd{fd, POLLIN, 0};
        return ::poll(&pfd, 1, timeout_ms) > 0 && (pfd.revents & POLLIN) != 0;
    }
    [[noreturn]] static void fail(const char* what) {
        throw std::runtime_error(std::string(what) + ": " + std::strerror(errno));
    }

    int master_ = -1;
    int slave_ = -1;
    std::string slave_path_;
};

}  // namespace test_support
