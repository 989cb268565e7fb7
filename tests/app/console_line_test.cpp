// Lines printed by several threads at once come out whole, each on a line of its own.
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>
#include <fstream>
#include <iostream>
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
                print_line(std::cout, "线程 ", t, " 第 ", i,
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

}  // namespace
