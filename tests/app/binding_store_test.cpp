// The bindings file: the table written and read back, every damaged or hand-edited line refused
// by the rules of a bind, and the writing itself (whole or not at all, mode 0600, the latest table
// only).

#include "binding_store.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "console_line.h"
#include "file_operations.h"
#include "output_capture.h"
#include "temp_dir.h"

namespace {

using ::testing::ElementsAreArray;
using ::testing::HasSubstr;
using ::testing::IsEmpty;
using namespace std::chrono_literals;

const std::string kPath = "/var/lib/positioning-gateway/bindings";

std::vector<std::string> entries(const deviceTable& table) {
    std::vector<std::string> all;
    for (const auto& entry : table.table) {
        all.push_back(entry.tag_id + " " + entry.device_id);
    }
    return all;
}

TEST(BindingStore, WhatIsWrittenIsReadBack) {
    deviceTable table;
    table.set("3", "app2dev/A");
    table.set("17", "app2dev/设备 7");
    table.set("0", "app2dev/");
    const std::string text = binding_store::render(table);
    EXPECT_EQ(text, std::string(binding_store::kHeader) +
                        "\n3\tapp2dev/A\n17\tapp2dev/设备 7\n0\tapp2dev/\n");
    const binding_store::Restored restored = binding_store::parse(text, kPath);
    EXPECT_THAT(restored.refusals, IsEmpty());
    EXPECT_EQ(entries(restored.table), entries(table));
    EXPECT_THAT(binding_store::parse(binding_store::render(deviceTable{}), kPath).refusals,
                IsEmpty());
}

struct LineCase {
    std::string line;
    std::string why;  // in the refusal line; empty: taken
};

// A tag is kept byte for byte, whatever a bind took after its digits: the bytes that would end
// its field or its line are escaped, so that the file reads back as the table was.
TEST(BindingStore, EveryTagABindKeepsIsReadBackByteForByte) {
    deviceTable table;
    const std::string tags[] = {"5",
                                "05",
                                " 5",
                                "\t5",
                                "5\tapp2dev/forged",
                                "5\n3\tapp2dev/forged",
                                "5\\n",
                                "5\r",
                                std::string("5\0x", 3),
                                "5\x7F\x1B",
                                "5 设备",
                                "+5"};
    int topic = 0;
    for (const std::string& tag : tags) {
        table.set(tag, "app2dev/T" + std::to_string(topic++));
    }
    ASSERT_EQ(table.table.size(), std::size(tags));
    const std::string text = binding_store::render(table);
    // One line per binding, each with one field separator.
    EXPECT_EQ(std::count(text.begin(), text.end(), '\n'), std::ssize(tags) + 1);
    EXPECT_EQ(std::count(text.begin(), text.end(), '\t'), std::ssize(tags));
    EXPECT_THAT(text, HasSubstr("\n5\\tapp2dev/forged\tapp2dev/T4\n"));
    const binding_store::Restored restored = binding_store::parse(text, kPath);
    EXPECT_THAT(restored.refusals, IsEmpty());
    EXPECT_EQ(entries(restored.table), entries(table));
    // Plain tags are written as they are: a hand-written file of plain lines is read the same.
    deviceTable plain;
    plain.set("7", "app2dev/A");
    EXPECT_EQ(binding_store::render(plain),
              std::string(binding_store::kHeader) + "\n7\tapp2dev/A\n");
}

TEST(BindingStore, EachLineIsCheckedAsABindIs) {
    const LineCase cases[] = {
        {"5\tapp2dev/ok", ""},
        {"05\tapp2dev/spelled", ""},  // kept as it is spelled
        {"\\t5\\x01\\\\\tapp2dev/escaped", ""},
        {"5\\q\tapp2dev/x", "标签编号中的转义无效"},
        {"5\\\tapp2dev/x", "标签编号中的转义无效"},
        {"5\\x0\tapp2dev/x", "标签编号中的转义无效"},
        {"5\\xZZ\tapp2dev/x", "标签编号中的转义无效"},
        {"\\x355\tapp2dev/x", "标签编号无效"},  // "55"
        {"21\tapp2dev/x", "标签编号无效（应为 0 到 20）"},
        {"x\tapp2dev/x", "标签编号无效"},
        {"\tapp2dev/x", "标签编号无效"},
        {"6 app2dev/x", "应为标签编号、制表符、应用主题"},
        {"6\tser2dev/x", "应用主题应以 app2dev/ 开头"},
        {"6\tapp2dev/a+b", "不能用作主题（含有通配符）"},
        {"6\tapp2dev/a\rb", "不能用作主题（含有控制字符）"},
        {"6\tapp2dev/\xff", "不能用作主题（不是有效的 UTF-8）"},
        {"", "应为标签编号"},
    };
    for (const LineCase& c : cases) {
        const std::string text = std::string(binding_store::kHeader) + "\n" + c.line + "\n";
        const binding_store::Restored restored = binding_store::parse(text, kPath);
        if (c.why.empty()) {
            EXPECT_THAT(restored.refusals, IsEmpty()) << c.line;
            EXPECT_EQ(restored.table.table.size(), 1u) << c.line;
        } else {
            ASSERT_EQ(restored.refusals.size(), 1u) << c.line;
            EXPECT_THAT(restored.refusals[0], HasSubstr(" 第 2 行 ")) << c.line;
            EXPECT_THAT(restored.refusals[0], HasSubstr(c.why)) << c.line;
            EXPECT_THAT(restored.table.table, IsEmpty()) << c.line;
        }
    }
    EXPECT_EQ(entries(binding_store::parse(
                          std::string(binding_store::kHeader) + "\n05\tapp2dev/spelled\n", kPath)
                          .table),
              std::vector<std::string>{"05 app2dev/spelled"});
}

TEST(BindingStore, ADamagedFileIsNeverTrusted) {
    const std::string header = std::string(binding_store::kHeader) + "\n";
    // Not a bindings file: nothing of it is taken.
    const binding_store::Restored foreign = binding_store::parse("3\tapp2dev/A\n", kPath);
    ASSERT_EQ(foreign.refusals.size(), 1u);
    EXPECT_THAT(foreign.refusals[0], HasSubstr("不是网关的绑定文件"));
    EXPECT_THAT(foreign.table.table, IsEmpty());
    // A cut-off last line is refused; what comes before it stands.
    const binding_store::Restored cut =
        binding_store::parse(header + "3\tapp2dev/A\n4\tapp2", kPath);
    EXPECT_EQ(entries(cut.table), std::vector<std::string>{"3 app2dev/A"});
    ASSERT_EQ(cut.refusals.size(), 1u);
    EXPECT_THAT(cut.refusals[0], HasSubstr("行不完整"));
    // The latest line wins, as the latest bind does, and the table holds 20 at most.
    std::string many = header + "3\tapp2dev/A\n3\tapp2dev/B\n";
    for (int tag = 0; tag <= 20; ++tag) {  // 21 tags: the last finds the table full
        many += std::to_string(tag) + "\tapp2dev/T" + std::to_string(tag) + "\n";
    }
    const binding_store::Restored full = binding_store::parse(many, kPath);
    EXPECT_EQ(full.table.table.size(), deviceTable::kCapacity);
    EXPECT_EQ(full.table.find("app2dev/B"), "empty");  // tag 3 was bound to T3 afterwards
    ASSERT_EQ(full.refusals.size(), 1u);
    EXPECT_THAT(full.refusals[0], HasSubstr("绑定表已满"));
    // Garbage of any length gives a bounded number of lines.
    std::string garbage = header;
    for (int k = 0; k < 1000; ++k) {
        garbage += "junk " + std::to_string(k) + "\n";
    }
    const binding_store::Restored noisy = binding_store::parse(garbage, kPath);
    EXPECT_EQ(noisy.refusals.size(), 11u);
    EXPECT_THAT(noisy.refusals.back(), HasSubstr("另有 990 行已忽略"));
}

class BindingFiles : public ::testing::Test {
  protected:
    test_support::TempDir temp_{"bindings"};

    std::vector<std::string> files() const {
        std::vector<std::string> names;
        for (const auto& entry : std::filesystem::directory_iterator(dir_)) {
            names.push_back(entry.path().filename());
        }
        return names;
    }

    const std::filesystem::path dir_ = temp_.path();
};

TEST_F(BindingFiles, WrittenWholeWithMode0600AndNothingLeftBeside) {
    const std::string path = dir_ / "bindings";
    EXPECT_EQ(write_file_atomically(path, "first\n").problem, WriteProblem::none);
    EXPECT_EQ(write_file_atomically(path, "second\n").problem, WriteProblem::none);
    std::ifstream in(path);
    EXPECT_EQ(std::string(std::istreambuf_iterator<char>(in), {}), "second\n");
    struct stat status {};
    ASSERT_EQ(::stat(path.c_str(), &status), 0);
    EXPECT_EQ(status.st_mode & 0777, 0600u);
    EXPECT_EQ(files(), std::vector<std::string>{"bindings"});
    const WriteResult missing =
        write_file_atomically((dir_ / "missing" / "bindings").string(), "x");
    EXPECT_EQ(missing.problem, WriteProblem::cannot_create);
    EXPECT_EQ(missing.error, ENOENT);
    EXPECT_THAT(describe(missing), HasSubstr("无法创建临时文件"));
}

// Each step of a failed write in the words the bindings' and the reboot's lines give it.
TEST(WriteResult, EachProblemHasItsTextWithTheSystemsError) {
    const std::string enospc = std::strerror(ENOSPC);
    const struct {
        WriteProblem problem;
        std::string text;
    } cases[] = {
        {WriteProblem::none, ""},
        {WriteProblem::cannot_create, "无法创建临时文件：" + enospc},
        {WriteProblem::cannot_set_mode, "无法设置权限：" + enospc},
        {WriteProblem::cannot_write, "无法写入：" + enospc},
        {WriteProblem::cannot_flush, "无法写入磁盘：" + enospc},
        {WriteProblem::cannot_replace, "无法替换：" + enospc},
    };
    for (const auto& c : cases) {
        const WriteResult result{c.problem, c.problem == WriteProblem::none ? 0 : ENOSPC};
        EXPECT_EQ(describe(result), c.text);
        EXPECT_EQ(result.ok(), c.problem == WriteProblem::none);
    }
}

TEST_F(BindingFiles, TheWriterSavesTheLatestTableAndLoadReadsIt) {
    const std::string path = dir_ / "bindings";
    EXPECT_THAT(binding_store::load(path).refusals, IsEmpty());  // no file yet: nothing bound
    deviceTable table;
    {
        BindingsWriter writer(path);
        for (int tag = 1; tag <= 20; ++tag) {
            table.set(std::to_string(tag), "app2dev/T" + std::to_string(tag));
            writer.save(binding_store::render(table));
        }
    }  // what is pending is written before the writer ends
    const binding_store::Restored restored = binding_store::load(path);
    EXPECT_THAT(restored.refusals, IsEmpty());
    EXPECT_EQ(entries(restored.table), entries(table));

    test_support::OutputCapture capture;
    std::filesystem::remove(path);
    std::filesystem::create_directory(path);
    ASSERT_EQ(binding_store::load(path).refusals.size(), 1u);
    EXPECT_THAT(binding_store::load(path).refusals[0], HasSubstr("不是普通文件"));
}

// A save failing again and again says so at once, then at most every 10 s with the failures in
// between counted, and once more when the table is on the disk again.
TEST(SaveFailureLines, OneLinePerIntervalWithTheCountAndOneWhenSavedAgain) {
    struct Step {
        int at_ms;                         // since the start
        bool fails;                        // else a save that succeeds
        binding_store::SaveNotice notice;  // what it reports
        std::string line;                  // what it says, empty for nothing
    };
    using binding_store::SaveNotice;
    const WriteResult full{WriteProblem::cannot_write, ENOSPC};
    const std::string why = "（" + describe(full) + "）";
    const std::vector<Step> steps = {
        {0, true, SaveNotice::failed,
         "错误：绑定表未能保存到 \"/b\"" + why + "，重启后将丢失，稍后重试。"},
        {100, true, SaveNotice::none, ""},
        {9999, true, SaveNotice::none, ""},
        {10000, true, SaveNotice::failed,
         "错误：绑定表未能保存到 \"/b\"" + why +
             "，重启后将丢失；自上次报告以来又失败 3 次，稍后重试。"},
        {10100, false, SaveNotice::saved_again, "绑定表已保存到 \"/b\"（此前失败 4 次）。"},
        {10200, false, SaveNotice::none, ""},
        {10300, true, SaveNotice::failed,
         "错误：绑定表未能保存到 \"/b\"" + why + "，重启后将丢失，稍后重试。"},
    };
    binding_store::SaveFailureLines lines("/b");
    const auto start = binding_store::SaveFailureLines::Clock::time_point{};
    for (const Step& step : steps) {
        const binding_store::SaveReport report =
            step.fails ? lines.failed(start + std::chrono::milliseconds(step.at_ms), full)
                       : lines.saved();
        EXPECT_EQ(report.notice, step.notice) << step.at_ms;
        EXPECT_EQ(describe(report, "/b"), step.line) << step.at_ms;
    }
    const std::vector<std::pair<std::size_t, std::chrono::milliseconds>> pauses = {
        {1, 100ms}, {2, 200ms}, {5, 1600ms}, {8, 10000ms}, {1000, 10000ms}};
    for (const auto& [failures, pause] : pauses) {
        EXPECT_EQ(binding_store::retry_pause(failures), pause) << failures;
    }
}

// The writer's pace: at least 250 ms between two writes, and as long as the bytes take at
// 64 KiB/s; 60 s of any flood cost at most 3.84 MB plus one file.
TEST(BindingStore, TheWritePaceBoundsWritesAndBytes) {
    using std::chrono::milliseconds;
    const binding_store::WritePace pace;
    const std::pair<std::size_t, milliseconds> cases[] = {
        {0, milliseconds(250)},
        {40, milliseconds(250)},
        {16384, milliseconds(250)},
        {16385, milliseconds(251)},
        {65536, milliseconds(1000)},
        {1200000, milliseconds(18311)},
        {20 * (65535 + 8 + 65535 + 2), milliseconds(40003)},
    };
    for (const auto& [bytes, pause] : cases) {
        EXPECT_EQ(binding_store::pause_after_write(pace, bytes), pause) << bytes;
    }
    EXPECT_EQ(binding_store::pause_after_write({milliseconds(0), 0}, 1000000), milliseconds(0));
}

}  // namespace
