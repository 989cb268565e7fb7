/*
 * Reads files whole or up to a limit, and replaces files in one step. FileReader has two
 * independent paths: open(), readAll() and close() share a stream and must be called in that
 * order, while readSmall() and readSmallQuietly() open and close their own descriptor and leave
 * the reason for a failure in _failure. write_file_atomically() goes through a temporary file and
 * reports the step that failed. The describe() functions turn either kind of failure into text to
 * follow a file name.
 */
#include "file_operations.h"
#include "console_line.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <iostream>
#include <sstream>
#include <stdexcept>

bool FileReader::open() {
    // Input mode alone: the bytes come back exactly as they are in the file.
    _fileStream.open(_filePath, std::ios::in);
    if (_fileStream.is_open()) {
        return true;
    }
    print_error("Failed to open file: ", _filePath);
    return false;
}

std::string FileReader::readAll() {
    if (!_fileStream.is_open()) {
        throw std::runtime_error("File not opened");
    }
    // Straight from the stream buffer, from the current position on; the stream's state flags
    // play no part.
    std::ostringstream content;
    // An empty file inserts nothing, which sets failbit on `content`; str() still gives the empty
    // string. A second call finds the position at the end and returns what follows it, usually
    // nothing.
    content << _fileStream.rdbuf();
    return content.str();
}

void FileReader::close() {
    if (_fileStream.is_open()) {
        _fileStream.close();
    }
}

namespace {

ReadProblem problem_of_kind(mode_t mode) {
    if (S_ISDIR(mode)) {
        return ReadProblem::directory;
    }
    if (S_ISFIFO(mode)) {
        return ReadProblem::fifo;
    }
    if (S_ISCHR(mode) || S_ISBLK(mode)) {
        return ReadProblem::device;
    }
    if (S_ISSOCK(mode)) {
        return ReadProblem::socket;
    }
    return ReadProblem::special;
}

}  // namespace

std::string describe(const ReadResult& result) {
    switch (result.problem) {
        case ReadProblem::none:
            return "";
        case ReadProblem::missing:
            return "不存在";
        case ReadProblem::dangling_link:
            return "是指向不存在的文件的符号链接";
        case ReadProblem::cannot_open:
            return std::string("无法打开：") + std::strerror(result.error);
        case ReadProblem::directory:
            return "不是普通文件（是目录）";
        case ReadProblem::fifo:
            return "不是普通文件（是命名管道）";
        case ReadProblem::device:
            return "不是普通文件（是设备文件）";
        case ReadProblem::socket:
            return "不是普通文件（是套接字）";
        case ReadProblem::special:
            return "不是普通文件（是特殊文件）";
        case ReadProblem::cannot_read:
            return std::string("无法读取：") + std::strerror(result.error);
    }
    return "";
}

// Adds one printed line to readSmallQuietly(), the same for every kind of failure; the precise
// reason stays in _failure.
std::optional<std::string> FileReader::readSmall(std::size_t max_bytes) {
    std::optional<std::string> content = readSmallQuietly(max_bytes);
    if (!content) {
        print_error("Failed to open file: ", _filePath);
    }
    return content;
}

// Returns at most max_bytes + 1 bytes. A result longer than max_bytes means the file is too long,
// and the caller has to check for it.
std::optional<std::string> FileReader::readSmallQuietly(std::size_t max_bytes) {
    _failure = {};
    // O_NONBLOCK: a FIFO without a writer would otherwise hold the start-up for ever.
    const int fd = ::open(_filePath.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC | O_NOCTTY);
    if (fd < 0) {
        // Saved at once, as lstat() below may overwrite errno.
        const int error = errno;
        struct stat link {};
        // open() follows a symbolic link and lstat() does not: ENOENT together with an existing
        // link means that the target is what is missing.
        if (error == ENOENT && ::lstat(_filePath.c_str(), &link) == 0 && S_ISLNK(link.st_mode)) {
            _failure = {ReadProblem::dangling_link, error};
        } else if (error == ENOENT) {
            _failure = {ReadProblem::missing, error};
        } else {
            _failure = {ReadProblem::cannot_open, error};
        }
        return std::nullopt;
    }
    struct stat status {};
    // Asks the open descriptor, not the path, so the file checked is the file read even if the
    // name is replaced in between.
    if (::fstat(fd, &status) != 0 || !S_ISREG(status.st_mode)) {
        _failure = {problem_of_kind(status.st_mode), 0};
        ::close(fd);
        return std::nullopt;
    }
    std::string content;
    char chunk[4096];
    while (content.size() <= max_bytes) {
        // With max_bytes 5 the first read asks for 6 bytes. Getting all 6 ends the loop with the
        // content over the limit; getting 4 leaves 2 to ask for. The loop condition keeps the
        // subtraction from wrapping.
        const std::size_t wanted = std::min(sizeof(chunk), max_bytes + 1 - content.size());
        const ssize_t n = ::read(fd, chunk, wanted);
        if (n < 0 && errno == EINTR) {
            continue;
        }
        if (n < 0) {
            _failure = {ReadProblem::cannot_read, errno};
            ::close(fd);
            return std::nullopt;
        }
        if (n == 0) {
            break;
        }
        content.append(chunk, static_cast<std::size_t>(n));
    }
    ::close(fd);
    return content;
}

std::string describe(const WriteResult& result) {
    const auto with_error = [&](const char* what) {
        return std::string(what) + std::strerror(result.error);
    };
    switch (result.problem) {
        case WriteProblem::none:
            return "";
        case WriteProblem::cannot_create:
            return with_error("无法创建临时文件：");
        case WriteProblem::cannot_set_mode:
            return with_error("无法设置权限：");
        case WriteProblem::cannot_write:
            return with_error("无法写入：");
        case WriteProblem::cannot_flush:
            return with_error("无法写入磁盘：");
        case WriteProblem::cannot_replace:
            return with_error("无法替换：");
    }
    return "";
}

// Whoever opens `path` finds the old content or the new, not a part of it. The temporary file lies
// beside the target because rename() cannot cross file systems. The result has mkstemp's mode,
// whatever mode the old file had, and a symbolic link at `path` is itself replaced.
WriteResult write_file_atomically(const std::string& path, const std::string& content) {
    std::string temporary = path + ".XXXXXX";
    const int fd = ::mkstemp(temporary.data());  // mode 0600
    if (fd < 0) {
        return {WriteProblem::cannot_create, errno};
    }
    const auto fail = [&](WriteProblem problem) {
        // errno is copied before close() and unlink() can change it.
        const WriteResult result{problem, errno};
        ::close(fd);
        ::unlink(temporary.c_str());
        return result;
    };
    for (std::size_t written = 0; written < content.size();) {
        const ssize_t n = ::write(fd, content.data() + written, content.size() - written);
        if (n < 0 && errno != EINTR) {
            return fail(WriteProblem::cannot_write);
        }
        // A write may take less than asked: after 4096 of 10000 bytes the next one starts at 4096
        // with 5904 left. An interrupted write adds 0 and is tried again.
        written += n > 0 ? static_cast<std::size_t>(n) : 0;
    }
    // The data must be on the disk before the rename; otherwise a power cut could leave the new
    // name on an incomplete file.
    if (::fsync(fd) != 0) {
        return fail(WriteProblem::cannot_flush);
    }
    // Not through fail(), which would close the descriptor a second time: Linux releases it even
    // when close() reports an error, and the number may already belong to another thread's file.
    if (::close(fd) != 0) {
        const WriteResult result{WriteProblem::cannot_write, errno};
        ::unlink(temporary.c_str());
        return result;
    }
    if (::rename(temporary.c_str(), path.c_str()) != 0) {
        const WriteResult result{WriteProblem::cannot_replace, errno};
        ::unlink(temporary.c_str());
        return result;
    }
    // The rename itself is on the disk only once the directory is.
    const auto slash = path.rfind('/');
    // Keeping the slash makes "/name" give "/" rather than an empty path.
    const std::string dir = slash == std::string::npos ? "." : path.substr(0, slash + 1);
    const int dir_fd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    // A directory that cannot be opened or synced does not change the result: the new content is
    // already in place under its name.
    if (dir_fd >= 0) {
        ::fsync(dir_fd);
        ::close(dir_fd);
    }
    return {};
}
