#include "reboot_command.h"

#include <sys/wait.h>

#include <cstdlib>
#include <iostream>
#include <mutex>
#include <system_error>

#include "console_line.h"
#include "file_operations.h"
#include "named_thread.h"

namespace {

// The status of system() in words; empty for a clean exit.
std::string describe_status(int status) {
    if (status == 0) {
        return "";
    }
    if (status == -1) {
        return "无法启动";
    }
    if (WIFEXITED(status)) {
        return "退出状态 " + std::to_string(WEXITSTATUS(status));
    }
    if (WIFSIGNALED(status)) {
        return "被信号 " + std::to_string(WTERMSIG(status)) + " 终止";
    }
    return "状态 " + std::to_string(status);
}

}  // namespace

std::string reboot_with_sudo() {
    return describe_status(std::system("sudo reboot"));
}

std::string request_reboot_by_file(const std::string& path) {
    return describe(write_file_atomically(path, "reboot requested over MQTT\n"));
}

RebootMethod sudo_reboot() {
    return {"收到重启指令，正在执行 sudo reboot。", "错误：重启命令 sudo reboot 失败",
            reboot_with_sudo};
}

RebootMethod reboot_request_file(const std::string& path) {
    const std::string file = quoted_for_log(path, 300);
    return {"收到重启指令，正在写入重启请求文件 " + file + "。",
            "错误：重启请求文件 " + file + " 未能写入",
            [path] { return request_reboot_by_file(path); }};
}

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

bool RebootRunner::start() {
    {
        std::lock_guard<std::mutex> lock(state_->mutex);
        if (state_->running) {
            return false;
        }
        state_->running = true;
    }
    try {
        // Detached: the process may end while sudo still runs, and the reboot goes on.
        NamedThread::startDetached("reboot", [state = state_] {
            print_info(state->method.starting_line);
            const std::string failure = state->method.reboot();
            if (!failure.empty()) {
                print_error(state->method.failure_line, "（", failure, "）。");
            }
            std::lock_guard<std::mutex> lock(state->mutex);
            state->running = false;
        });
    } catch (const std::system_error& e) {
        print_error(state_->method.failure_line, "（无法启动线程：", e.what(), "）。");
        std::lock_guard<std::mutex> lock(state_->mutex);
        state_->running = false;
    }
    return true;
}
