// The reboot command's runner (its own thread, one at a time, lines of its own) and the request
// file it can leave instead of running sudo.

#include "reboot_command.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cerrno>
#include <condition_variable>
#include <cstring>
#include <filesystem>
#include <mutex>
#include <string>
#include <thread>

#include "counter.h"
#include "output_capture.h"
#include "temp_dir.h"

namespace {

using namespace std::chrono_literals;
using test_support::Counter;
using test_support::OutputCapture;
using ::testing::ElementsAre;
using ::testing::HasSubstr;

// The reboot is held open on a condition variable, so the test can act while it is certainly still
// running. Only then do the two further starts prove that a second command is refused and not
// queued.
TEST(RebootRunner, OneAtATimeOnItsOwnThreadWithItsLines) {
    OutputCapture capture;
    std::mutex mutex;
    std::condition_variable released;
    bool release = false;
    Counter started;
    const std::thread::id caller = std::this_thread::get_id();
    // Written on the runner's thread before started.add() and read after the wait for the count,
    // so the plain bool is not read while it is being written.
    bool on_own_thread = false;
    RebootMethod method = sudo_reboot();
    method.reboot = [&] {
        on_own_thread = std::this_thread::get_id() != caller;
        started.add();
        std::unique_lock<std::mutex> lock(mutex);
        // The predicate covers a wake-up without cause and a notify that comes before the wait.
        // release is never set back, so the second reboot further down passes straight through.
        released.wait(lock, [&] { return release; });
        // Exit status 3 comes back as the bracketed part of the error line, after the text of
        // sudo_reboot().failure_line.
        return RebootResult{RebootProblem::exit_status, 3, {}};
    };
    // Declared after everything the lambda captures by reference, so it is destroyed before the
    // mutex, the flag and the counter.
    RebootRunner runner(method);

    EXPECT_TRUE(runner.start());  // returns at once, while the reboot waits
    ASSERT_TRUE(started.wait_for(1));
    // Refused without a trace: started stays at 1 and the captured output holds a single starting
    // line.
    EXPECT_FALSE(runner.start());
    EXPECT_FALSE(runner.start());
    {
        std::lock_guard<std::mutex> lock(mutex);
        release = true;
    }
    released.notify_all();
    ASSERT_TRUE(capture.err.wait_for_line("错误：重启命令 sudo reboot 失败（退出状态 3）。"));
    EXPECT_TRUE(on_own_thread);
    EXPECT_EQ(started.value(), 1);
    EXPECT_THAT(capture.out.lines(), ElementsAre("收到重启指令，正在执行 sudo reboot。"));
    // Once it has ended, the next command starts the next reboot.
    ASSERT_TRUE(test_support::eventually([&] { return !runner.running(); }));
    // The error line may come out before running() turns false, and a start in that gap could
    // still be refused, hence the polling first.
    EXPECT_TRUE(runner.start());
    ASSERT_TRUE(test_support::eventually([&] { return !runner.running(); }));
    EXPECT_EQ(started.value(), 2);
}

// The lines name what the gateway does: sudo, or the request file a service manager acts on.
TEST(RebootRunner, ItsLinesNameTheWayItReboots) {
    const test_support::TempDir temp("reboot");
    const std::filesystem::path& dir = temp.path();
    const std::string request = dir / "reboot-request";
    // The directory "missing" is never made, so creating the file in it fails.
    const std::string missing = dir / "missing" / "reboot-request";
    struct Case {
        RebootMethod method;
        std::string starting;
        std::string failure;  // the start of the error line; empty: none
    };
    const Case cases[] = {
        {reboot_request_file(request), "收到重启指令，正在写入重启请求文件 \"" + request + "\"。",
         ""},
        {reboot_request_file(missing), "收到重启指令，正在写入重启请求文件 \"" + missing + "\"。",
         "错误：重启请求文件 \"" + missing + "\" 未能写入（无法创建"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.starting);
        // A fresh capture for each case, or ElementsAre would also see the lines of the case
        // before.
        OutputCapture capture;
        RebootRunner runner(c.method);
        EXPECT_TRUE(runner.start());
        ASSERT_TRUE(test_support::eventually([&] { return !runner.running(); }));
        EXPECT_THAT(capture.out.lines(), ElementsAre(c.starting));
        if (c.failure.empty()) {
            EXPECT_TRUE(capture.err.lines().empty()) << capture.err.text();
        } else {
            // Exactly one line, checked before lines()[0] is read. Only its start is compared,
            // because the bracket goes on after 无法创建 with text this table leaves open.
            ASSERT_EQ(capture.err.lines().size(), 1u) << capture.err.text();
            EXPECT_THAT(capture.err.lines()[0], ::testing::StartsWith(c.failure));
        }
    }
    EXPECT_TRUE(std::filesystem::exists(request));
    EXPECT_EQ(sudo_reboot().starting_line, "收到重启指令，正在执行 sudo reboot。");
    EXPECT_EQ(sudo_reboot().failure_line, "错误：重启命令 sudo reboot 失败");
}

TEST(RebootRequestFile, CreatedWholeWithMode0600) {
    const test_support::TempDir temp("reboot");
    const std::filesystem::path& dir = temp.path();
    const std::string request = dir / "reboot-request";
    EXPECT_EQ(request_reboot_by_file(request).problem, WriteProblem::none);
    struct stat status {};
    ASSERT_EQ(::stat(request.c_str(), &status), 0);
    // The mask drops the file type bits that st_mode carries beside the permissions.
    EXPECT_EQ(status.st_mode & 0777, 0600u);
    // A request still there: made again.
    EXPECT_EQ(request_reboot_by_file(request).problem, WriteProblem::none);
    EXPECT_EQ(std::distance(std::filesystem::directory_iterator(dir), {}), 1);
    const WriteResult missing =
        request_reboot_by_file((dir / "missing" / "reboot-request").string());
    EXPECT_EQ(missing.problem, WriteProblem::cannot_create);
    EXPECT_THAT(describe(missing), HasSubstr("无法创建"));
}

// The status system() gives, in the words of the failure line's brackets.
TEST(RebootResult, EachStatusOfTheCommandHasItsText) {
    // A wait status holds the exit code in bits 8 to 15 and the ending signal in the low seven
    // bits: 3 << 8 is exit 3, a bare 9 is signal 9. The low byte 0x7f of 0x137f (4991) marks a
    // stopped process, which neither exited nor was killed. -1 is the failure of system() itself
    // and has to be told apart before decoding, since its low bits would also read as 0x7f.
    const struct {
        int status;
        RebootProblem problem;
        std::string text;
    } cases[] = {
        {0, RebootProblem::none, ""},
        {-1, RebootProblem::not_started, "无法启动"},
        {3 << 8, RebootProblem::exit_status, "退出状态 3"},
        {9, RebootProblem::signalled, "被信号 9 终止"},
        {0x137f, RebootProblem::other_status, "状态 4991"},  // stopped, not ended
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.status);
        const RebootResult result = reboot_result_of_status(c.status);
        EXPECT_EQ(result.problem, c.problem);
        EXPECT_EQ(describe(result), c.text);
    }
    // This result comes from no status: describe() takes its words from the write result and
    // ignores the 0. Comparing with strerror keeps the expected text independent of the platform's
    // wording.
    const RebootResult unwritten{
        RebootProblem::not_written, 0, {WriteProblem::cannot_replace, EACCES}};
    EXPECT_EQ(describe(unwritten), std::string("无法替换：") + std::strerror(EACCES));
}

}  // namespace
