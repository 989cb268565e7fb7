/*
 * Carries out a reboot on a detached thread, through sudo or by writing a request file, and turns
 * the outcome into a line for the log. A RebootMethod holds the lines to print and the function to
 * call, so RebootRunner need not know which way is used. The running flag lets one reboot run at a
 * time.
 */
#include "reboot_command.h"

#include <sys/wait.h>

#include <cstdlib>
#include <iostream>
#include <mutex>
#include <system_error>

#include "console_line.h"
#include "file_operations.h"
#include "named_thread.h"

RebootResult reboot_result_of_status(int status) {
    if (status == 0) {
        return {};
    }
    // This is std::system's own failure and no wait status, so it must be sorted out before the
    // macros decode it. On Linux a status of 256 then reads as exit status 1, and 9 as signal 9.
    if (status == -1) {
        return {RebootProblem::not_started, 0, {}};
    }
    if (WIFEXITED(status)) {
        return {RebootProblem::exit_status, WEXITSTATUS(status), {}};
    }
    if (WIFSIGNALED(status)) {
        return {RebootProblem::signalled, WTERMSIG(status), {}};
    }
    return {RebootProblem::other_status, status, {}};
}

std::string describe(const RebootResult& result) {
    switch (result.problem) {
        case RebootProblem::none:
            return "";
        case RebootProblem::not_started:
            return "无法启动";
        case RebootProblem::exit_status:
            return "退出状态 " + std::to_string(result.code);
        case RebootProblem::signalled:
            return "被信号 " + std::to_string(result.code) + " 终止";
        case RebootProblem::other_status:
            return "状态 " + std::to_string(result.code);
        case RebootProblem::not_written:
            return describe(result.write);
    }
    return "";
}

RebootResult reboot_with_sudo() {
    return reboot_result_of_status(std::system("sudo reboot"));
}

WriteResult request_reboot_by_file(const std::string& path) {
    return write_file_atomically(path, "reboot requested over MQTT\n");
}

RebootMethod sudo_reboot() {
    return {"收到重启指令，正在执行 sudo reboot。", "错误：重启命令 sudo reboot 失败",
            reboot_with_sudo};
}

RebootMethod reboot_request_file(const std::string& path) {
    // The quoted form is for the log lines only. The lambda copies the raw path, since it runs
    // after this function has returned.
    const std::string file = quoted_for_log(path, 300);
    return {"收到重启指令，正在写入重启请求文件 " + file + "。",
            "错误：重启请求文件 " + file + " 未能写入", [path] {
                const WriteResult written = request_reboot_by_file(path);
                return written.ok() ? RebootResult{}
                                    : RebootResult{RebootProblem::not_written, 0, written};
            }};
}

// Held by shared_ptr: the detached thread keeps its own reference and may outlive the runner.
struct RebootRunner::State {
    std::mutex mutex;
    bool running = false;
    RebootMethod method;
};

RebootRunner::RebootRunner(RebootMethod method) : state_(std::make_shared<State>()) {
    state_->method = std::move(method);
}

bool RebootRunner::running() const {
    std::lock_guard<std::mutex> lock(state_->mutex);
    return state_->running;
}

// False means only that a reboot is already running. True means this call took the turn; a
// failure, even of starting the thread, is printed and not returned.
bool RebootRunner::start() {
    {
        std::lock_guard<std::mutex> lock(state_->mutex);
        if (state_->running) {
            return false;
        }
        // Checked and set under one lock, so two callers cannot both go on.
        state_->running = true;
    }
    try {
        // Detached: the process may end while sudo still runs, and the reboot goes on.
        NamedThread::startDetached("reboot", [state = state_] {
            // method is written only in the constructor, before this thread exists, so it is read
            // without the lock.
            print_info(state->method.starting_line);
            const RebootResult result = state->method.reboot();
            if (!result.ok()) {
                print_error(state->method.failure_line, "（", describe(result), "）。");
            }
            std::lock_guard<std::mutex> lock(state->mutex);
            state->running = false;
        });
    } catch (const std::system_error& e) {
        print_error(state_->method.failure_line, "（无法启动线程：", e.what(), "）。");
        std::lock_guard<std::mutex> lock(state_->mutex);
        // No thread will clear the flag here; left set, it would turn away every later start.
        state_->running = false;
    }
    return true;
}
