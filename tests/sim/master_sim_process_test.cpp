// The simulator as a process: its options, the link to its slave, and a clean stop on signals.

#include <sys/stat.h>

#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "sim_harness.h"
#include "temp_dir.h"

namespace sim_test {
namespace {

// Runs the simulator as a child process and judges it from outside: by its exit status, its log
// lines, the pty it offers and the symbolic link it puts in front of that pty. Runs that should
// end by themselves are waited for first and their log read afterwards. Runs that should stay up
// are driven until a log line or a path shows they are ready, then stopped with a signal.
TEST(SimProcessTest, HelpDocumentsEveryOption) {
    SimProcess sim({"--help"});
    EXPECT_EQ(sim.waitExit(), 0);
    ASSERT_TRUE(sim.waitForLine("Usage:"));
    for (const char* option : {"--link", "--tags", "--rate", "--baud", "--max-coord", "--garbage",
                               "--split", "--exceptions", "--seed", "--verbose", "--help"}) {
        // The two leading spaces match an option's own indented entry, not a mention of it
        // elsewhere in the text.
        EXPECT_TRUE(sim.logged("  " + std::string(option))) << option;
    }
}

class BadOptionTest : public ::testing::TestWithParam<std::vector<std::string>> {};

TEST_P(BadOptionTest, IsRefusedWithStatus2) {
    SimProcess sim(GetParam());
    EXPECT_EQ(sim.waitExit(), 2);
    EXPECT_FALSE(sim.logged("slave: ")) << "no pty is made";
}

// Each entry is a whole argument list: an unknown option, a missing value, a zero, a word for a
// number, an empty list item, and values beyond their range, in both the spaced and the = form.
INSTANTIATE_TEST_SUITE_P(Options, BadOptionTest,
                         ::testing::Values(std::vector<std::string>{"--bogus"},
                                           std::vector<std::string>{"--rate"},
                                           std::vector<std::string>{"--rate", "0"},
                                           std::vector<std::string>{"--rate", "fast"},
                                           std::vector<std::string>{"--tags", "1,,2"},
                                           std::vector<std::string>{"--tags", "256"},
                                           std::vector<std::string>{"--garbage", "1.5"},
                                           std::vector<std::string>{"--max-coord=70000"}));

// A directory of the test's own, its path as a string.
class TempDir {
  public:
    const std::string& path() const { return path_; }

  private:
    test_support::TempDir dir_{"master_sim_test"};
    // Built from dir_, so it must stay declared after it: members are initialised in order of
    // declaration.
    std::string path_ = dir_.path().string();
};

class StopSignalTest : public ::testing::TestWithParam<int> {};

TEST_P(StopSignalTest, LinkLeadsToTheSlaveAndIsRemovedOnStop) {
    TempDir dir;
    const std::string link = dir.path() + "/ttyPOS0";
    // A link left behind by an earlier run is replaced.
    ASSERT_EQ(symlink("/nonexistent", link.c_str()), 0);

    SimProcess sim({"--link", link});
    const std::string slave = sim.slavePath();
    ASSERT_TRUE(sim.waitForLine("link: " + link + " -> " + slave));
    EXPECT_EQ(std::filesystem::read_symlink(link).string(), slave);
    {
        // Opened through the link and not the slave's own path, so the answer proves that the link
        // leads to the right pty.
        SlavePort port(link);
        port.write(kStartCommand);
        EXPECT_EQ(port.readBytes(8), kWriteResponse);
        ASSERT_TRUE(sim.waitForLine("stream: started"));
    }
    EXPECT_EQ(sim.stop(GetParam()), 0);
    EXPECT_TRUE(sim.logged(std::string("stopping on SIG") + sigabbrev_np(GetParam())));
    // lstat looks at the link itself. stat would follow it and also fail on a dangling link,
    // hiding one left behind.
    struct stat st {};
    EXPECT_NE(lstat(link.c_str(), &st), 0) << "link left behind";
}

INSTANTIATE_TEST_SUITE_P(Signals, StopSignalTest, ::testing::Values(SIGINT, SIGTERM),
                         [](const auto& info) {
                             // sigabbrev_np gives the name without its prefix, such as INT.
                             return std::string("SIG") + sigabbrev_np(info.param);
                         });

TEST(SimProcessTest, StopsOnSigintAlsoWhenStartedWithItIgnored) {
    // An ignored signal stays ignored across exec, so the simulator has to set its own handling of
    // SIGINT for this stop to work.
    SimProcess sim({}, /*inherit_ignored_sigint=*/true);
    ASSERT_FALSE(sim.slavePath().empty());
    EXPECT_EQ(sim.stop(SIGINT), 0);
    EXPECT_TRUE(sim.logged("stopping on SIGINT"));
}

TEST(SimProcessTest, RefusesToReplaceSomethingThatIsNotALink) {
    TempDir dir;
    const std::string file = dir.path() + "/ttyPOS0";
    FILE* f = std::fopen(file.c_str(), "w");
    ASSERT_NE(f, nullptr);
    std::fclose(f);
    SimProcess sim({"--link", file});
    // Status 1 sets this failure at run time apart from the 2 of a bad option.
    EXPECT_EQ(sim.waitExit(), 1);
    EXPECT_TRUE(std::filesystem::is_regular_file(file));
}

}  // namespace
}  // namespace sim_test
