#pragma once

// The two ways the reboot command reboots the board: running `sudo reboot`, or creating a request
// file that a service manager watches (the package's path unit), so that the gateway itself
// needs no privilege. Each returns an empty string on success, else the failure in words.

#include <string>

// Runs "sudo reboot" through system().
std::string reboot_with_sudo();

// Creates `path` (mode 0600) atomically: a temporary file in the same directory, renamed into
// place, so that the watcher never sees a half-written request.
std::string request_reboot_by_file(const std::string& path);

#include <functional>
#include <memory>

// A way to reboot, and the lines that say what it does.
struct RebootMethod {
    std::string starting_line;  // when a reboot starts
    std::string failure_line;   // when it failed, before the reason in brackets
    // Reboots: empty when that worked, else the failure in words.
    std::function<std::string()> reboot;
};

// "收到重启指令，正在执行 sudo reboot。"
RebootMethod sudo_reboot();
// "收到重启指令，正在写入重启请求文件 "/run/…"。"
RebootMethod reboot_request_file(const std::string& path);

// Runs the reboot on a thread of its own, one at a time: the command's handler returns at once
// (the MQTT library's thread must not wait for sudo), a command that comes while one runs starts
// nothing, and an orderly stop of the gateway does not wait for it.
class RebootRunner {
  public:
    explicit RebootRunner(RebootMethod method);

    // Starts a reboot; false, starting nothing, when one is under way already. The reboot says
    // so in a line, and a failing one prints its status, from its own thread.
    bool start();
    // Whether a reboot is under way: its line printed, its command not yet returned.
    bool running() const;

  private:
    struct State;
    std::shared_ptr<State> state_;  // shared with the running reboot, which outlives a stop
};
