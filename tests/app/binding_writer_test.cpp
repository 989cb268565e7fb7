// The bindings writer against disks that are slow, failing or full: a bind's answer waits for
// its table on the disk, within a bound, and a save that fails is tried again until it is done.

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sched.h>
#include <sys/mount.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "binding_store.h"
#include "console_line.h"
#include "file_operations.h"
#include "output_capture.h"
#include "temp_dir.h"

namespace {

using ::testing::HasSubstr;
using namespace std::chrono_literals;

std::vector<std::string> entries(const deviceTable& table) {
    std::vector<std::string> all;
    for (const auto& entry : table.table) {
        all.push_back(entry.tag_id + " " + entry.device_id);
    }
    return all;
}

class BindingFiles : public ::testing::Test {
  protected:
    test_support::TempDir temp_{"bindings"};
    const std::filesystem::path dir_ = temp_.path();
};

// Records what the answers saw: each looks at the file when it runs.
struct AnswerLog {
    std::mutex mutex;
    std::condition_variable changed;
    std::vector<bool> on_disk;  // per answer: the file held its binding when it went out

    BindingsWriter::Answer answer(const std::string& path, const std::string& line) {
        return [this, path, line] {
            std::ifstream in(path);
            const std::string content((std::istreambuf_iterator<char>(in)), {});
            {
                std::lock_guard<std::mutex> lock(mutex);
                on_disk.push_back(content.find(line) != std::string::npos);
            }
            changed.notify_all();
        };
    }

    bool wait_for(std::size_t count, std::chrono::milliseconds patience = 10s) {
        std::unique_lock<std::mutex> lock(mutex);
        return changed.wait_for(lock, patience, [&] { return on_disk.size() >= count; });
    }
};

// Every answer goes out with its binding in the file; binds that come during a write are
// written together by the next one.
TEST_F(BindingFiles, EachAnswerWaitsForItsTableOnTheDiskAndABurstCostsFewWrites) {
    const std::string path = dir_ / "bindings";
    std::atomic<int> writes{0};
    AnswerLog log;
    deviceTable table;
    {
        BindingsWriter writer(path, 10s, [&](const std::string& file, const std::string& content) {
            ++writes;
            std::this_thread::sleep_for(20ms);  // a disk of some slowness
            return write_file_atomically(file, content);
        });
        for (int tag = 1; tag <= 20; ++tag) {
            const std::string topic = "app2dev/T" + std::to_string(tag);
            table.set(std::to_string(tag), topic);
            writer.save(binding_store::render(table),
                        log.answer(path, std::to_string(tag) + "\t" + topic + "\n"));
        }
        ASSERT_TRUE(log.wait_for(20));
        EXPECT_EQ(writer.lateAnswers(), 0u);
    }
    EXPECT_EQ(log.on_disk, std::vector<bool>(20, true));
    EXPECT_LE(writes.load(), 3);
}

// A disk slower than the patience: the answer goes out then, with one warning line, counted; and
// a disk that fails is tried again until the table is on it, saying so at the first failure and
// when it is saved.
TEST_F(BindingFiles, ASlowDiskAnswersAfterThePatienceAndAFailingOneIsRetriedUntilSaved) {
    test_support::OutputCapture capture;
    const std::string path = dir_ / "bindings";
    std::mutex mutex;
    std::condition_variable changed;
    bool disk_moves = false;
    int failures_left = 0;
    AnswerLog log;
    deviceTable table;
    BindingsWriter writer(path, 100ms, [&](const std::string& file, const std::string& content) {
        std::unique_lock<std::mutex> lock(mutex);
        changed.wait(lock, [&] { return disk_moves; });
        if (failures_left > 0) {
            --failures_left;
            return WriteResult{WriteProblem::cannot_write, ENOSPC};
        }
        return write_file_atomically(file, content);
    });

    table.set("1", "app2dev/slow");
    writer.save(binding_store::render(table), log.answer(path, "1\tapp2dev/slow\n"));
    ASSERT_TRUE(log.wait_for(1));
    EXPECT_EQ(log.on_disk, std::vector<bool>{false});
    EXPECT_EQ(writer.lateAnswers(), 1u);
    EXPECT_EQ(
        capture.err.lines(),
        std::vector<std::string>{"警告：绑定表 100 毫秒内未能写入磁盘，1 个绑定已先行应答。"});

    {
        std::lock_guard<std::mutex> lock(mutex);
        disk_moves = true;
        failures_left = 3;  // the write under way and two retries
    }
    changed.notify_all();
    EXPECT_TRUE(capture.out.wait_for_line("绑定表已保存到 " + quoted_for_log(path, 300) +
                                          "（此前失败 3 次）。"));
    EXPECT_EQ(binding_store::load(path).table.find("app2dev/slow"), "1");
    EXPECT_EQ(capture.err.lines().size(), 2u) << capture.err.text();
    EXPECT_THAT(capture.err.text(),
                HasSubstr("（无法写入：No space left on device），重启后将丢失，稍后重试。"));
    EXPECT_EQ(log.on_disk.size(), 1u) << "an answer goes out once";
}

// A real full file system (a small tmpfs of the test's own): the binds are answered all the same,
// the failures are counted in a line or two, and once there is room the table is written
// without another bind.
TEST_F(BindingFiles, AFullFileSystemIsRetriedUntilThereIsRoomAgain) {
    if (::unshare(CLONE_NEWNS) != 0 ||
        ::mount("none", "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0 ||
        ::mount("tmpfs", dir_.c_str(), "tmpfs", 0, "size=64k") != 0) {
        GTEST_SKIP() << "no tmpfs of the test's own here (needs root): " << std::strerror(errno);
    }
    test_support::OutputCapture capture;
    const std::string path = dir_ / "bindings";
    const std::string filler = dir_ / "filler";
    {
        std::ofstream fill(filler);
        const std::string block(4096, 'x');
        while (fill.write(block.data(), block.size()) && fill.flush()) {
        }
    }
    AnswerLog log;
    deviceTable table;
    {
        BindingsWriter writer(path, 200ms);
        for (int tag = 1; tag <= 5; ++tag) {
            table.set(std::to_string(tag), "app2dev/full" + std::to_string(tag));
            writer.save(binding_store::render(table), log.answer(path, "\n"));
            std::this_thread::sleep_for(100ms);
        }
        ASSERT_TRUE(log.wait_for(5));
        EXPECT_EQ(writer.lateAnswers(), 5u);
        std::this_thread::sleep_for(1s);  // several retries, all failing
        const std::vector<std::string> errors = capture.err.lines();
        std::size_t failure_lines = 0;
        for (const std::string& line : errors) {
            failure_lines += line.rfind("错误：绑定表未能保存到 ", 0) == 0 ? 1 : 0;
        }
        EXPECT_EQ(failure_lines, 1u) << capture.err.text();
        EXPECT_FALSE(std::filesystem::exists(path));

        std::filesystem::remove(filler);
        EXPECT_TRUE(capture.out.wait_for_text("绑定表已保存到 ", 15s));
        EXPECT_EQ(entries(binding_store::load(path).table), entries(table));
    }
    ::umount2(dir_.c_str(), MNT_DETACH);
}

}  // namespace
