#pragma once

#include <cstddef>
#include <fstream>
#include <optional>
#include <string>

// Why a small file was not read.
enum class ReadProblem {
    none,
    missing,        // nothing at the path
    dangling_link,  // a symbolic link to nothing
    cannot_open,    // the system refused (`error`)
    directory,
    fifo,
    device,
    socket,
    special,      // another kind of file that is no regular one
    cannot_read,  // opened, but a read failed (`error`)
};

struct ReadResult {
    ReadProblem problem = ReadProblem::none;
    int error = 0;  // the system's error behind it, 0 when there was none

    bool ok() const { return problem == ReadProblem::none; }
};

// The result in words, as the lines of the device identifier file and the bindings file give
// it after the path ("不存在", "不是普通文件（是目录）"); empty when the read worked.
std::string describe(const ReadResult& result);

// Reads one file whole, byte for byte.
class FileReader {
  public:
    explicit FileReader(const std::string& path) : _filePath(path) {}
    ~FileReader() { close(); }

    FileReader(const FileReader&) = delete;
    FileReader& operator=(const FileReader&) = delete;

    // Opens the file for reading; prints "Failed to open file: <path>" and returns false if it
    // cannot.
    bool open();

    // Everything from the current read position to the end of the file. Throws
    // std::runtime_error("File not opened") when the file is not open.
    std::string readAll();

    // The whole file, read without ever blocking and without reading more than max_bytes + 1
    // bytes (so that a longer one shows as longer); empty, with failure() saying why, when the
    // path names no regular file that can be read (missing, a dangling link, a directory, a FIFO
    // or a device, unreadable), after the line "Failed to open file: <path>" (open()'s own).
    // Independent of open() and readAll().
    std::optional<std::string> readSmall(std::size_t max_bytes);
    // Why the last readSmall() failed, with the system's error (EMFILE and the like are no
    // mistake in the file).
    const ReadResult& failure() const { return _failure; }
    const std::string& path() const { return _filePath; }

  private:
    void close();
    std::optional<std::string> readSmallQuietly(std::size_t max_bytes);

    std::string _filePath;
    std::ifstream _fileStream;
    ReadResult _failure;
};

// The step at which a file was not written whole.
enum class WriteProblem {
    none,
    cannot_create,    // the temporary file beside it
    cannot_set_mode,  // its mode (fchmod)
    cannot_write,     // its bytes, or closing it
    cannot_flush,     // to the disk (fsync)
    cannot_replace,   // the rename over the file
};

// A write's result: the problem and the system's error (errno) at that step.
struct WriteResult {
    WriteProblem problem = WriteProblem::none;
    int error = 0;

    bool ok() const { return problem == WriteProblem::none; }
};

// The result in words, as the bindings' and the reboot's lines give it ("无法写入：<the system's
// error>" and the like); empty when the write worked.
std::string describe(const WriteResult& result);

// Writes `content` to `path` atomically: a temporary file in the same directory (mode 0600),
// flushed to the disk, renamed over `path`, and the directory flushed too, so that a power cut
// at any moment leaves either the old or the new file.
WriteResult write_file_atomically(const std::string& path, const std::string& content);
