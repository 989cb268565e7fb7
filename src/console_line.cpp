#include "console_line.h"

#include <sys/stat.h>

#include <cstdio>
#include <cstdlib>
#include <nlohmann/json.hpp>

namespace {

// Whether descriptor `fd` is the stream systemd connected to the journal: JOURNAL_STREAM names its
// device and inode ("8:1234"); a descriptor redirected elsewhere does not match.
bool goes_to_journal(int fd) {
    const char* stream = std::getenv("JOURNAL_STREAM");
    unsigned long device = 0;
    unsigned long inode = 0;
    struct stat status {};
    return stream != nullptr && std::sscanf(stream, "%lu:%lu", &device, &inode) == 2 &&
           ::fstat(fd, &status) == 0 && status.st_dev == device && status.st_ino == inode;
}

// JSON quoting escapes U+0000 to U+001F only; U+007F to U+009F are control characters too, and
// U+0085 ends a line for some readers of logs.
std::string quoted(const std::string& text) {
    using json = nlohmann::json;
    const std::string dumped = json(text).dump(-1, ' ', false, json::error_handler_t::replace);
    std::string result;
    result.reserve(dumped.size());
    for (size_t k = 0; k < dumped.size(); ++k) {
        const auto c = static_cast<unsigned char>(dumped[k]);
        if (c == 0x7F) {
            result += "\\u007f";
        } else if (c == 0xC2 && k + 1 < dumped.size() &&
                   static_cast<unsigned char>(dumped[k + 1]) <= 0x9F) {
            static const char hex[] = "0123456789abcdef";
            const auto low = static_cast<unsigned char>(dumped[k + 1]);
            result += "\\u00";
            result += hex[low >> 4];
            result += hex[low & 0xF];
            ++k;
        } else {
            result += dumped[k];
        }
    }
    return result;
}

}  // namespace

std::string_view journal_prefix(const std::ostream& stream, LinePriority priority) {
    // Decided once: the descriptors the gateway was started with do not change.
    static const bool out_to_journal = goes_to_journal(1);
    static const bool err_to_journal = goes_to_journal(2);
    const bool to_journal =
        (&stream == &std::cout && out_to_journal) || (&stream == &std::cerr && err_to_journal);
    if (!to_journal) {
        return {};
    }
    switch (priority) {
        case LinePriority::error:
            return "<3>";
        case LinePriority::warning:
            return "<4>";
        case LinePriority::info:
            return "<6>";
        case LinePriority::debug:
            return "<7>";
    }
    return {};
}

std::string with_journal_prefix(const std::ostream& stream, LinePriority priority,
                                const std::string& text) {
    const std::string_view prefix = journal_prefix(stream, priority);
    std::string line;
    line.reserve(prefix.size() + text.size() + 1);
    line += prefix;
    for (const char c : text) {
        line += c;
        if (c == '\n') {
            line += prefix;  // journald reads every line on its own
        }
    }
    line += '\n';
    return line;
}

std::string quoted_for_log(const std::string& text, std::size_t max_bytes) {
    if (text.size() <= max_bytes) {
        return quoted(text);
    }
    return quoted(text.substr(0, max_bytes)) + "…（共 " + std::to_string(text.size()) + " 字节）";
}

std::string cut_for_log(std::string_view text, std::size_t max_bytes) {
    if (text.size() <= max_bytes) {
        return std::string(text);
    }
    std::size_t end = max_bytes;
    // Back to the start of a UTF-8 sequence: continuation bytes are 10xxxxxx.
    while (end > 0 && (static_cast<unsigned char>(text[end]) & 0xC0) == 0x80) {
        --end;
    }
    return std::string(text.substr(0, end)) + "…（共 " + std::to_string(text.size()) + " 字节）";
}
