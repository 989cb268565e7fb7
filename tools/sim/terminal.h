#pragma once

// The pseudo-terminal whose slave the gateway opens, and an optional stable link to it.

#include "common.h"

namespace sim {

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

}  // namespace sim
