// The notify protocol against a datagram socket standing in for systemd: READY only once the
// gateway serves, STATUS on each change, watchdog pings at half the interval, and none while a
// watched thread is held.

#include "service_notify.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <optional>
#include <string>
#include <vector>

#include "output_capture.h"

namespace {

using namespace std::chrono_literals;
using Clock = ThreadWatch::Clock;
using ::testing::ElementsAre;
using ::testing::IsEmpty;

// The socket systemd would listen on, named in NOTIFY_SOCKET for the test's lifetime.
class NotifySocket {
  public:
    explicit NotifySocket(std::chrono::microseconds watchdog) {
        path_ = "/tmp/notify-test-" + std::to_string(::getpid()) + ".sock";
        ::unlink(path_.c_str());
        fd_ = ::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
        sockaddr_un address{};
        address.sun_family = AF_UNIX;
        path_.copy(address.sun_path, sizeof(address.sun_path) - 1);
        if (::bind(fd_, reinterpret_cast<sockaddr*>(&address), sizeof(address)) != 0) {
            throw std::runtime_error("bind " + path_);
        }
        ::setenv("NOTIFY_SOCKET", path_.c_str(), 1);
        ::setenv("WATCHDOG_USEC", std::to_string(watchdog.count()).c_str(), 1);
        ::unsetenv("WATCHDOG_PID");
    }
    ~NotifySocket() {
        ::unsetenv("NOTIFY_SOCKET");
        ::unsetenv("WATCHDOG_USEC");
        ::close(fd_);
        ::unlink(path_.c_str());
    }

    // The datagrams received since the last call.
    std::vector<std::string> received() {
        std::vector<std::string> messages;
        char buffer[4096];
        for (ssize_t n; (n = ::recv(fd_, buffer, sizeof(buffer), 0)) > 0;) {
            messages.emplace_back(buffer, static_cast<std::size_t>(n));
        }
        return messages;
    }

  private:
    std::string path_;
    int fd_ = -1;
};

// A watched thread whose quiet time the test sets: as if it were held at that moment.
struct Watched {
    std::optional<Clock::time_point> quiet_since;
};

TEST(ServiceSupervisor, ReadyOnceServingStatusOnChangePingsWhileNothingStalls) {
    test_support::OutputCapture capture;
    NotifySocket systemd(1s);
    Watched listener;
    Watched worker;  // idle: nothing to wait for
    ThreadWatch watch;
    watch.watch("串口监听", [&] { return listener.quiet_since; });
    watch.watch("MQTT 工作线程", [&] { return worker.quiet_since; });
    bool serving = false;
    std::string summary = "代理已连接，串口 opening";
    ServiceSupervisor supervisor(
        std::move(watch), [&] { return serving; }, [&] { return summary; });

    const Clock::time_point start = Clock::now();
    listener.quiet_since = start;
    supervisor.tick(start);
    EXPECT_THAT(systemd.received(), ElementsAre("STATUS=代理已连接，串口 opening", "WATCHDOG=1"));

    supervisor.tick(start + 300ms);  // within half the interval: no ping yet
    EXPECT_THAT(systemd.received(), IsEmpty());

    serving = true;
    summary = "代理已连接，串口 streaming";
    listener.quiet_since = start + 500ms;
    supervisor.tick(start + 600ms);
    EXPECT_THAT(systemd.received(),
                ElementsAre("READY=1", "STATUS=代理已连接，串口 streaming", "WATCHDOG=1"));

    // The listener held (no pass since start + 500 ms), the worker busy for a while, not long.
    worker.quiet_since = start + 1500ms;
    supervisor.tick(start + 1700ms);
    EXPECT_THAT(systemd.received(), IsEmpty());
    supervisor.tick(start + 2000ms);
    EXPECT_THAT(systemd.received(), IsEmpty());
    EXPECT_THAT(capture.err.lines(),
                ElementsAre("错误：线程 串口监听 已有 1 秒以上没有进展，不再向 systemd 报告存活，"
                            "看门狗将重启服务。"));

    listener.quiet_since = start + 2100ms;  // it goes on
    worker.quiet_since.reset();
    supervisor.tick(start + 2200ms);
    EXPECT_THAT(systemd.received(), ElementsAre("WATCHDOG=1"));
    EXPECT_EQ(capture.err.lines().size(), 1u);  // the line once per stall
}

// The watch names the first thread quiet for longer than the interval; describe() makes its line.
TEST(ThreadWatch, FindsTheFirstStalledThreadAndDescribesIt) {
    const Clock::time_point now = Clock::now();
    ThreadWatch watch;
    watch.watch("串口监听", [&]() -> std::optional<Clock::time_point> { return now - 500ms; });
    watch.watch("MQTT 工作线程", [&]() -> std::optional<Clock::time_point> { return now - 3s; });
    watch.watch("重新连接", [&]() -> std::optional<Clock::time_point> { return now - 4s; });
    const struct {
        Clock::duration interval;
        WatchProblem problem;
        std::string thread;
    } cases[] = {
        {5s, WatchProblem::none, ""},
        {2s, WatchProblem::stalled, "MQTT 工作线程"},
        {100ms, WatchProblem::stalled, "串口监听"},
    };
    for (const auto& c : cases) {
        const WatchFinding finding = watch.stalled(now, c.interval);
        EXPECT_EQ(finding.problem, c.problem);
        EXPECT_EQ(finding.thread, c.thread);
    }
    EXPECT_EQ(describe(WatchFinding{}, 2s), "");
    EXPECT_EQ(describe(WatchFinding{WatchProblem::stalled, "MQTT 工作线程"}, 2s),
              "错误：线程 MQTT 工作线程 已有 2 秒以上没有进展，不再向 systemd 报告存活，"
              "看门狗将重启服务。");
}

TEST(ServiceSupervisor, WithoutNotifySocketNothingIsSent) {
    ::unsetenv("NOTIFY_SOCKET");
    ::unsetenv("WATCHDOG_USEC");
    ThreadWatch watch;
    ServiceSupervisor supervisor(
        std::move(watch), [] { return true; }, [] { return "x"; });
    supervisor.tick(Clock::now());  // nothing to check but that it does nothing harmful
    EXPECT_FALSE(service_notify::watchdogInterval().has_value());
}

}  // namespace
