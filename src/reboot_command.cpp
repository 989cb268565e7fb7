#include "reboot_command.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>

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
    std::string temporary = path + ".XXXXXX";
    const int fd = ::mkstemp(temporary.data());  // mode 0600
    if (fd < 0) {
        return std::string("无法创建 ") + temporary + "：" + std::strerror(errno);
    }
    static const char kRequest[] = "reboot requested over MQTT\n";
    const bool written =
        ::write(fd, kRequest, sizeof(kRequest) - 1) == static_cast<ssize_t>(sizeof(kRequest) - 1);
    const int write_errno = errno;
    ::close(fd);
    if (!written || ::rename(temporary.c_str(), path.c_str()) != 0) {
        const int failure = written ? errno : write_errno;
        ::unlink(temporary.c_str());
        return std::string("无法创建 ") + path + "：" + std::strerror(failure);
    }
    return "";
}
