// Reading a whole file, byte for byte, with the reader's error line and exception.
#include <gtest/gtest.h>
#include <stdlib.h>
#include <unistd.h>

#include <sys/stat.h>

#include <fstream>
#include <optional>
#include <stdexcept>

#include "file_operations.h"
#include "temp_dir.h"

namespace {

// A file with the given bytes in a directory of its own, removed afterwards.
class TempFile {
  public:
    explicit TempFile(const std::string& content) {
        // The stream is a temporary, so it is flushed and closed at the end of this statement and
        // a reader opened afterwards finds every byte. Binary mode keeps line ends and NUL bytes
        // as given.
        std::ofstream(path_, std::ios::binary) << content;
    }
    const std::string& path() const { return path_; }

  private:
    // Must stay declared before path_: members are initialised in declaration order, and path_ is
    // built from this directory.
    test_support::TempDir dir_{"gateway-file"};
    std::string path_ = dir_ / "Deviceld.txt";
};

TEST(FileReader, ReadsTheWholeFileAsItIs) {
    // The explicit length on the fourth string carries its leading NUL into the content; built
    // from the bare literal it would be empty.
    const std::string cases[] = {
        "ABC123\n",
        "",
        "line one\r\nline two\n\n",
        std::string("\0\x01\xFF tail", 7),
        std::string(100000, 'x'),
    };
    for (const std::string& content : cases) {
        TempFile file(content);
        FileReader reader(file.path());
        testing::internal::CaptureStderr();
        ASSERT_TRUE(reader.open());
        EXPECT_EQ(reader.readAll(), content);
        EXPECT_EQ(reader.readAll(), "");  // the first read went to the end
        EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
    }
}

TEST(FileReader, DeviceIdentifierKeepsItsLineEnd) {
    TempFile file("ABC123\n");
    FileReader reader(file.path());
    ASSERT_TRUE(reader.open());
    const std::string id = reader.readAll();
    // Six characters and the newline: readAll trims nothing, so a caller that wants the bare
    // identifier has to strip the line end itself.
    EXPECT_EQ(id.size(), 7u);
    EXPECT_EQ(id.back(), '\n');
}

TEST(FileReader, MissingFileIsReportedAndReadingThrows) {
    const std::string path = "/nonexistent/dir/Deviceld.txt";
    FileReader reader(path);
    testing::internal::CaptureStderr();
    EXPECT_FALSE(reader.open());
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "Failed to open file: " + path + "\n");

    // A second capture, apart from the one around open(), shows that readAll reports by its
    // exception alone and prints no line of its own.
    testing::internal::CaptureStderr();
    try {
        reader.readAll();
        // Non-fatal, so the capture is still collected below when no exception comes.
        ADD_FAILURE() << "readAll on a closed reader returned";
    } catch (const std::runtime_error& e) {
        EXPECT_STREQ(e.what(), "File not opened");
    }
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
}

TEST(FileReader, NeverOpenedReaderIsQuiet) {
    testing::internal::CaptureStdout();
    testing::internal::CaptureStderr();
    {
        // The inner scope destroys the reader before the captures are read, so output from its
        // destructor would be caught too.
        FileReader reader("/nonexistent/Deviceld.txt");
        EXPECT_THROW(reader.readAll(), std::runtime_error);
    }
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "");
}

// The bounded read: never more than the bound and one byte, never blocking on what the path
// names, and why when it cannot.
TEST(FileReader, ReadSmallTakesARegularFileUpToItsBoundAndNamesTheRest) {
    TempFile file("0123456789");
    const std::string dir = file.path().substr(0, file.path().rfind('/'));
    const std::string fifo = dir + "/fifo";
    // Nothing ever writes to this pipe, so a plain blocking open for reading would hang the test
    // here instead of failing it.
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
    const struct {
        std::string path;
        std::size_t max_bytes;
        std::optional<std::string> content;
        ReadProblem problem;
        std::string failure;
    } cases[] = {
        {file.path(), 100, "0123456789", ReadProblem::none, ""},
        {file.path(), 10, "0123456789", ReadProblem::none, ""},
        // One byte past the bound: it shows as too long.
        {file.path(), 4, "01234", ReadProblem::none, ""},
        {dir + "/missing", 100, std::nullopt, ReadProblem::missing, "不存在"},
        {dir, 100, std::nullopt, ReadProblem::directory, "不是普通文件（是目录）"},
        {fifo, 100, std::nullopt, ReadProblem::fifo, "不是普通文件（是命名管道）"},
        {"/dev/zero", 100, std::nullopt, ReadProblem::device, "不是普通文件（是设备文件）"},
    };
    for (const auto& c : cases) {
        FileReader reader(c.path);
        testing::internal::CaptureStderr();
        // Compared as optionals, so a refused path (nullopt) differs from an empty file. With a
        // bound of 4 the ten-byte file gives five bytes, and a size above the bound tells the
        // caller it is too long; with a bound of 10 it fits exactly.
        EXPECT_EQ(reader.readSmall(c.max_bytes), c.content) << c.path;
        EXPECT_EQ(reader.failure().problem, c.problem) << c.path;
        EXPECT_EQ(describe(reader.failure()), c.failure) << c.path;
        // The error line goes with a refusal only: the over-long file still yields content and
        // prints nothing.
        EXPECT_EQ(testing::internal::GetCapturedStderr(),
                  c.content ? "" : "Failed to open file: " + c.path + "\n");
    }
    ::unlink(fifo.c_str());
}

}  // namespace
