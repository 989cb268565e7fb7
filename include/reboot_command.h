#pragma once

// The two ways the reboot command reboots the board: running `sudo reboot`, or creating a request
// file that a service manager watches (the package's path unit), so that the gateway itself
// needs no privilege. Each returns how it ended, as a value whose words describe() gives.

#include <functional>
#include <memory>
#include <string>

#include "file_operations.h"

// How a reboot's command ended.
enum class RebootProblem {
    none,
    not_started,   // system() could not run the command
    exit_status,   // the command exited with another status than 0 (`code`)
    signalled,     // a signal ended it (`code`)
    other_status,  // system() gave another status (`code`)
    not_written,   // the request file was not written (`write`)
};

struct RebootResult {
    RebootProblem problem = RebootProblem::none;
    int code = 0;
    WriteResult write;  // not_written: why

    bool ok() const { return problem == RebootProblem::none; }
};

// The status system() returned, as a result.
RebootResult reboot_result_of_status(int status);

// The result in words, for the failure line's brackets ("退出状态 3"); empty when it worked.
std::string describe(const RebootResult& result);

// Runs "sudo reboot" through system().
RebootResult reboot_with_sudo();

// Creates `path` (mode 0600) atomically: a temporary file in the same directory, renamed into
// place, so that the watcher never sees a half-written request.
WriteResult request_reboot_by_file(const std::string& path);

// A way to reboot, and the lines that say what it does.
struct RebootMethod {
    std::string starting_line;  // when a reboot starts
    std::string failure_line;   // when it failed, before the reason in brackets
    // Reboots, and says how that ended.
    std::function<RebootResult()> reboot;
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
