// Lines printed by several threads at once come out whole, each on a line of its own.
#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <fstream>
#include <future>
#include <iostream>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "console_line.h"

namespace {

TEST(ConsoleLine, ConcurrentLinesAreNeverTornApart) {
    char path[] = "/tmp/console-line-XXXXXX";
    const int file = mkstemp(path);
    ASSERT_GE(file, 0);
    std::cout.flush();
    const int saved = dup(STDOUT_FILENO);
    ASSERT_EQ(dup2(file, STDOUT_FILENO), STDOUT_FILENO);

    constexpr int kLinesPerThread = 2000;
    std::vector<std::thread> threads;
    threads.reserve(4);
    for (int t = 0; t < 4; ++t) {
        threads.emplace_back([t] {
            for (int i = 0; i < kLinesPerThread; ++i) {
                print_info("线程 ", t, " 第 ", i,
                           " 行: ", std::string(40, static_cast<char>('a' + t)));
            }
        });
    }
    for (auto& thread : threads) {
        thread.join();
    }
    std::cout.flush();
    dup2(saved, STDOUT_FILENO);
    close(saved);
    close(file);

    std::ifstream in(path);
    std::vector<int> next(4, 0);
    std::string line;
    while (std::getline(in, line)) {
        int t = -1;
        int i = -1;
        ASSERT_EQ(std::sscanf(line.c_str(), "线程 %d 第 %d 行: ", &t, &i), 2) << line;
        ASSERT_TRUE(t >= 0 && t < 4) << line;
        EXPECT_EQ(i, next[t]) << line;
        next[t] = i + 1;
        EXPECT_EQ(line.substr(line.size() - 40), std::string(40, static_cast<char>('a' + t)))
            << line;
    }
    EXPECT_EQ(next, std::vector<int>(4, kLinesPerThread));
    std::remove(path);
}

// A queue of 100 bytes holds lines while they fit; what does not fit is counted where it would
// have been, so that the line saying so comes out in its place.
TEST(OutputLineQueue, KeepsLinesInOrderAndCountsTheDroppedInTheirPlace) {
    struct Case {
        const char* name;
        std::vector<std::size_t> sizes;  // the lines pushed, by length
        std::vector<bool> kept;
        std::vector<std::size_t> taken;  // line lengths out, 0 for a count of dropped lines
        std::vector<std::size_t> dropped;
    };
    const std::vector<Case> cases = {
        {"all fit", {40, 60}, {true, true}, {40, 60}, {0, 0}},
        {"one over", {40, 60, 1}, {true, true, false}, {40, 60, 0}, {0, 0, 1}},
        {"a run counted once", {90, 20, 20, 20}, {true, false, false, false}, {90, 0}, {0, 3}},
        {"room again after a drop", {90, 20, 5}, {true, false, true}, {90, 0, 5}, {0, 1, 0}},
        {"a long line alone fits", {500, 1}, {true, false}, {500, 0}, {0, 1}},
    };
    for (const Case& c : cases) {
        OutputLineQueue queue(100);
        for (std::size_t k = 0; k < c.sizes.size(); ++k) {
            EXPECT_EQ(queue.push(1, std::string(c.sizes[k], 'x')), c.kept[k]) << c.name << k;
        }
        const std::vector<OutputLineQueue::Line> lines = queue.take();
        ASSERT_EQ(lines.size(), c.taken.size()) << c.name;
        for (std::size_t k = 0; k < lines.size(); ++k) {
            EXPECT_EQ(lines[k].bytes.size(), c.taken[k]) << c.name << k;
            EXPECT_EQ(lines[k].dropped, c.dropped[k]) << c.name << k;
        }
        EXPECT_TRUE(queue.empty()) << c.name;
        EXPECT_TRUE(queue.push(1, std::string(100, 'x'))) << c.name << ": the room is back";
    }
}

// An output that does not move: printing goes on at once, the lines beyond the bound are
// dropped, and once the output moves it gets every kept line whole and in order, then the count.
TEST(OutputWriter, ABlockedOutputHoldsUpNoPrinterAndTheDropsAreCountedOnceItMoves) {
    std::mutex mutex;
    std::condition_variable changed;
    bool open = false;
    std::string written[3];
    OutputWriter writer(
        [&](int fd, std::string_view bytes) {
            std::unique_lock<std::mutex> lock(mutex);
            changed.wait(lock, [&] { return open; });
            written[fd] += bytes;
        },
        1000);

    writer.print(1, "first\n");  // taken by the writer, which then blocks
    EXPECT_FALSE(writer.drain(std::chrono::milliseconds(50), std::chrono::milliseconds(200)));
    auto printing = std::async(std::launch::async, [&] {
        for (int k = 0; k < 500; ++k) {
            writer.print(k % 2 == 0 ? 1 : 2, "line " + std::to_string(k) + "\n");
        }
    });
    ASSERT_EQ(printing.wait_for(std::chrono::seconds(10)), std::future_status::ready)
        << "a printer waited for the output";
    const std::size_t dropped = writer.droppedTotal();
    EXPECT_GT(dropped, 300U);
    EXPECT_LT(dropped, 500U);

    {
        std::lock_guard<std::mutex> lock(mutex);
        open = true;
    }
    changed.notify_all();
    ASSERT_TRUE(writer.drain(std::chrono::seconds(5), std::chrono::seconds(10)));
    std::string expected_out = "first\n";
    std::string expected_err;
    const std::size_t kept = 500 - dropped;
    for (std::size_t k = 0; k < kept; ++k) {
        (k % 2 == 0 ? expected_out : expected_err) += "line " + std::to_string(k) + "\n";
    }
    expected_err += dropped_lines_line(dropped) + "\n";
    EXPECT_EQ(written[1], expected_out);
    EXPECT_EQ(written[2], expected_err);

    writer.print(1, "after\n");
    ASSERT_TRUE(writer.drain(std::chrono::seconds(5), std::chrono::seconds(10)));
    EXPECT_EQ(written[1], expected_out + "after\n");
    EXPECT_EQ(writer.droppedTotal(), dropped);
}

// Through the process's writer, the standard output still gets every line whole, per thread in
// order, and a line printed alone is out by the time a drain returns.
TEST(ConsoleLine, ThroughTheOutputWriterLinesStayWholeAndInOrder) {
    char path[] = "/tmp/console-line-XXXXXX";
    const int file = mkstemp(path);
    ASSERT_GE(file, 0);
    std::cout.flush();
    const int saved = dup(STDOUT_FILENO);
    ASSERT_EQ(dup2(file, STDOUT_FILENO), STDOUT_FILENO);
    start_output_writer();

    constexpr int kLinesPerThread = 200;
    std::vector<std::thread> threads;
    threads.reserve(4);
    for (int t = 0; t < 4; ++t) {
        threads.emplace_back([t] {
            for (int i = 0; i < kLinesPerThread; ++i) {
                print_info("线程 ", t, " 第 ", i,
                           " 行: ", std::string(40, static_cast<char>('a' + t)));
            }
        });
    }
    for (auto& thread : threads) {
        thread.join();
    }
    ASSERT_TRUE(drain_output_lines(std::chrono::seconds(5), std::chrono::seconds(10)));
    dup2(saved, STDOUT_FILENO);
    close(saved);
    close(file);

    std::ifstream in(path);
    std::vector<int> next(4, 0);
    std::string line;
    while (std::getline(in, line)) {
        int t = -1;
        int i = -1;
        ASSERT_EQ(std::sscanf(line.c_str(), "线程 %d 第 %d 行: ", &t, &i), 2) << line;
        ASSERT_TRUE(t >= 0 && t < 4) << line;
        EXPECT_EQ(i, next[t]) << line;
        next[t] = i + 1;
        EXPECT_EQ(line.substr(line.size() - 40), std::string(40, static_cast<char>('a' + t)))
            << line;
    }
    EXPECT_EQ(next, std::vector<int>(4, kLinesPerThread));
    std::remove(path);
}

}  // namespace
