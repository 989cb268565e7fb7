/*
 * Keeps the table of tag-to-topic bindings in a text file across restarts. The table is rendered
 * as a header line and one escaped line per binding; loading reads that text back, checks each
 * line and collects refusals as messages instead of failing. At run time each save hands a whole
 * rendered table to a writer thread, which keeps just the newest one, paces its writes and retries
 * failures. A second thread calls the answers of binds once their table is on disk, their patience
 * has run out or a stop is asked. Both threads share one mutex, and generation numbers tie each
 * waiting answer to the write that covers it.
 */
#include "binding_store.h"

#include <dirent.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <iostream>
#include <sstream>

#include "command_rules.h"
#include "console_line.h"
#include "file_operations.h"

namespace binding_store {

namespace {

const char kTopicPrefix[] = "app2dev/";
// Twenty bindings of the longest tags (escaped) and topics, and room to spare: a larger file is
// no bindings file.
constexpr std::size_t kMaxFileBytes = std::size_t{8} * 1024 * 1024;
// Refused lines named one by one, before the rest are counted in one line.
constexpr std::size_t kRefusalsNamed = 10;

// A tag is kept as it was given, byte for byte: the bytes that would end its field or its line
// (and the escape character itself) are written as \\, \t, \n, \r or \xHH.
std::string escaped_tag(const std::string& tag) {
    static const char kHex[] = "0123456789ABCDEF";
    std::string text;
    for (const char c : tag) {
        // Unsigned, because a plain char may be negative for bytes from 0x80 up: those would pass
        // for control bytes and index kHex below zero. As it is, UTF-8 text goes through
        // unchanged.
        const auto byte = static_cast<unsigned char>(c);
        if (c == '\\') {
            text += "\\\\";
        } else if (c == '\t') {
            text += "\\t";
        } else if (c == '\n') {
            text += "\\n";
        } else if (c == '\r') {
            text += "\\r";
        } else if (byte < 0x20 || byte == 0x7F) {
            // Always two digits, so the reader knows where the escape ends: byte 0x1F has the
            // halves 1 and 15 and becomes \x1F, and 0x7F becomes \x7F.
            text += "\\x";
            text += kHex[byte >> 4];
            text += kHex[byte & 0x0F];
        } else {
            text += c;
        }
    }
    return text;
}

// Gives -1 for a character that is no hex digit. Lower case is taken too, although escaped_tag
// writes upper case only, so an edited file still loads.
int hex_value(char c) {
    if (c >= '0' && c <= '9') {
        return c - '0';
    }
    if (c >= 'A' && c <= 'F') {
        return c - 'A' + 10;
    }
    if (c >= 'a' && c <= 'f') {
        return c - 'a' + 10;
    }
    return -1;
}

// The tag escaped_tag wrote; empty for an escape it does not write.
std::optional<std::string> unescaped_tag(const std::string& text) {
    std::string tag;
    for (std::size_t at = 0; at < text.size(); ++at) {
        if (text[at] != '\\') {
            tag += text[at];
            continue;
        }
        // Steps onto the character after the backslash; a backslash that ends the text has none
        // and makes the whole tag invalid.
        if (++at == text.size()) {
            return std::nullopt;
        }
        switch (text[at]) {
            case '\\':
                tag += '\\';
                break;
            case 't':
                tag += '\t';
                break;
            case 'n':
                tag += '\n';
                break;
            case 'r':
                tag += '\r';
                break;
            case 'x': {
                // Here `at` stands on the x. A digit past the end counts as -1, so a cut escape
                // such as \x4 is refused rather than read out of bounds. For \x1F the result is 1
                // * 16 + 15 = 31.
                const int high = at + 1 < text.size() ? hex_value(text[at + 1]) : -1;
                const int low = at + 2 < text.size() ? hex_value(text[at + 2]) : -1;
                if (high < 0 || low < 0) {
                    return std::nullopt;
                }
                tag += static_cast<char>(high * 16 + low);
                // Skips the two digits; the loop's own increment then passes the last of them.
                at += 2;
                break;
            }
            default:
                return std::nullopt;
        }
    }
    return tag;
}

std::string refusal(const std::string& path, std::size_t line_number, const std::string& line,
                    const std::string& why) {
    return "警告：绑定文件 " + quoted_for_log(path, 300) + " 第 " + std::to_string(line_number) +
           " 行 " + quoted_for_log(line) + " 已忽略：" + why + "。";
}

// Why the line cannot be a binding, or empty when it binds `tag` to `topic`.
std::string check_line(const std::string& line, std::string& tag, std::string& topic) {
    // The first tab is the separator: escaped_tag writes a tab inside a tag as \t, so a raw one
    // cannot belong to the tag.
    const auto tab = line.find('\t');
    if (tab == std::string::npos) {
        return "应为标签编号、制表符、应用主题";
    }
    const std::optional<std::string> given = unescaped_tag(line.substr(0, tab));
    if (!given) {
        return "标签编号中的转义无效（应为 \\\\、\\t、\\n、\\r 或 \\xHH）";
    }
    // The limit applies to the decoded bytes: \x1F counts as one, not four.
    if (given->size() > command_rules::kMaxTagIdBytes) {
        return "标签编号过长";
    }
    if (!command_rules::parse_tag_slot(*given)) {
        return "标签编号无效（应为 0 到 20）";
    }
    // Set before the topic is checked, so it may hold a refused topic; `tag` is set only on
    // success. The caller may use the two only when the returned reason is empty.
    topic = line.substr(tab + 1);
    if (topic.rfind(kTopicPrefix, 0) != 0) {
        return std::string("应用主题应以 ") + kTopicPrefix + " 开头";
    }
    const command_rules::TopicProblem problem = command_rules::check_topic(topic);
    if (problem != command_rules::TopicProblem::none) {
        return std::string("不能用作主题（") + command_rules::describe(problem) + "）";
    }
    tag = *given;  // byte for byte, as a bind keeps it
    return "";
}

}  // namespace

// The counterpart of parse: a change of format here needs the same change there. Only the tag is
// escaped; the topic is written as it is and must hold no line break, which would split its line
// in two.
std::string render(const deviceTable& table) {
    std::string text = std::string(kHeader) + "\n";
    for (const deviceTable::Entry& entry : table.table) {
        text += escaped_tag(entry.tag_id) + "\t" + entry.device_id + "\n";
    }
    return text;
}

Restored parse(const std::string& text, const std::string& path) {
    Restored restored;
    const std::string header = std::string(kHeader) + "\n";
    // An empty file, or one shorter than the header, differs as well and is refused here, so the
    // loop below can start right behind the header.
    if (text.compare(0, header.size(), header) != 0) {
        restored.refusals.push_back("警告：绑定文件 " + quoted_for_log(path, 300) +
                                    " 不是网关的绑定文件（首行不是 " + kHeader +
                                    "），已忽略，绑定表为空。");
        return restored;
    }
    std::size_t refused = 0;
    const auto refuse = [&](std::size_t number, const std::string& line, const std::string& why) {
        // Counts every refusal but words only the first ten: with 13 refused lines, ten are named
        // and the closing line reports the other 3.
        if (++refused <= kRefusalsNamed) {
            restored.refusals.push_back(refusal(path, number, line, why));
        }
    };
    std::size_t number = 1;
    for (std::size_t at = header.size(); at < text.size();) {
        ++number;
        const auto end = text.find('\n', at);
        const std::string line = text.substr(at, end == std::string::npos ? end : end - at);
        at = end == std::string::npos ? text.size() : end + 1;
        // A last line without its line break is refused even when it looks complete: a topic cut
        // from app2dev/123 to app2dev/12 would still pass check_line and bind the tag to the wrong
        // topic.
        if (end == std::string::npos) {
            refuse(number, line, "行不完整（文件被截断）");
            break;
        }
        std::string tag;
        std::string topic;
        const std::string why = check_line(line, tag, topic);
        if (!why.empty()) {
            refuse(number, line, why);
            continue;
        }
        // Quietly, as the table would say "full" on the standard error otherwise.
        if (restored.table.table.size() >= deviceTable::kCapacity &&
            restored.table.find(topic) == "empty") {
            bool tag_bound = false;
            // With a full table, a line is refused only if neither its topic nor its tag is there
            // yet; one that concerns an existing entry still goes to set.
            for (const auto& entry : restored.table.table) {
                tag_bound |= entry.tag_id == tag;
            }
            if (!tag_bound) {
                refuse(number, line, "绑定表已满");
                continue;
            }
        }
        restored.table.set(tag, topic);
    }
    if (refused > kRefusalsNamed) {
        restored.refusals.push_back("警告：绑定文件 " + quoted_for_log(path, 300) + " 另有 " +
                                    std::to_string(refused - kRefusalsNamed) + " 行已忽略。");
    }
    return restored;
}

// A write cut short by a crash leaves its temporary file (the file's name and six characters
// of mkstemp's): nothing else will ever take it away.
void remove_stale_temporaries(const std::string& path) {
    const auto slash = path.rfind('/');
    const std::string dir = slash == std::string::npos ? "." : path.substr(0, slash + 1);
    // For /data/bindings the prefix is "bindings.", and a name such as bindings.a1B2c3 matches:
    // the prefix and exactly six more characters. The final file itself lacks the dot and the
    // suffix, so it is not touched.
    const std::string prefix = path.substr(slash == std::string::npos ? 0 : slash + 1) + ".";
    DIR* listing = ::opendir(dir.c_str());
    if (listing == nullptr) {
        return;
    }
    while (const dirent* entry = ::readdir(listing)) {
        const std::string name = entry->d_name;
        if (name.size() == prefix.size() + 6 && name.rfind(prefix, 0) == 0) {
            ::unlink((dir + name).c_str());
        }
    }
    ::closedir(listing);
}

Restored load(const std::string& path) {
    // Must run before a writer is at work on the same path: the temporary file of a write under
    // way would match too.
    remove_stale_temporaries(path);
    struct stat status {};
    // Only a missing file means an empty table without a message. lstat does not follow links, so
    // a link whose target is gone still counts as present and goes on to the reader, as do other
    // lstat errors.
    if (::lstat(path.c_str(), &status) != 0 && errno == ENOENT) {
        return {};  // nothing bound yet
    }
    FileReader reader(path);
    const std::optional<std::string> content = reader.readSmall(kMaxFileBytes);
    Restored restored;
    if (!content) {
        restored.refusals.push_back("警告：绑定文件 " + quoted_for_log(path, 300) + " " +
                                    describe(reader.failure()) + "，绑定表为空。");
        return restored;
    }
    if (content->size() > kMaxFileBytes) {
        restored.refusals.push_back("警告：绑定文件 " + quoted_for_log(path, 300) + " 超过 " +
                                    std::to_string(kMaxFileBytes) + " 字节，已忽略，绑定表为空。");
        return restored;
    }
    return parse(*content, path);
}

std::string describe(const SaveReport& report, const std::string& path) {
    switch (report.notice) {
        case SaveNotice::none:
            return "";
        case SaveNotice::failed: {
            std::string line = "错误：绑定表未能保存到 " + quoted_for_log(path, 300) + "（" +
                               describe(report.write) + "），重启后将丢失";
            // The count includes the failure being reported, so 1 means nothing was held back
            // since the last line.
            if (report.failures > 1) {
                line += "；自上次报告以来又失败 " + std::to_string(report.failures) + " 次";
            }
            return line + "，稍后重试。";
        }
        case SaveNotice::saved_again:
            return "绑定表已保存到 " + quoted_for_log(path, 300) + "（此前失败 " +
                   std::to_string(report.failures) + " 次）。";
    }
    return "";
}

// The first failure of a run is reported at once, later ones at most once per interval_. If three
// failures fall within the interval and the next one after it, that one reports 4.
SaveReport SaveFailureLines::failed(Clock::time_point now, const WriteResult& why) {
    ++unsaid_;
    ++in_a_row_;
    if (last_line_ && now - *last_line_ < interval_) {
        return {};
    }
    const SaveReport report{SaveNotice::failed, why, unsaid_};
    last_line_ = now;
    unsaid_ = 0;
    return report;
}

// Speaks only after a failure, with the length of the whole run, not just the part not yet
// reported. Clearing last_line_ lets the first failure of the next run be reported at once.
SaveReport SaveFailureLines::saved() {
    if (in_a_row_ == 0) {
        return {};
    }
    const SaveReport report{SaveNotice::saved_again, {}, in_a_row_};
    in_a_row_ = 0;
    unsaid_ = 0;
    last_line_.reset();
    return report;
}

// The pause grows with the size written: 1500 bytes at 1000 bytes per second give 1500 ms, unless
// min_interval is longer. A rate of 0 means no byte bound, and avoids the division.
std::chrono::milliseconds pause_after_write(const WritePace& pace, std::size_t bytes) {
    if (pace.bytes_per_second == 0) {
        return pace.min_interval;
    }
    // Rounded up: the bound holds to the byte.
    const auto by_bytes = std::chrono::milliseconds(
        (static_cast<std::uint64_t>(bytes) * 1000 + pace.bytes_per_second - 1) /
        pace.bytes_per_second);
    return std::max(pace.min_interval, by_bytes);
}

// Doubles from 100 ms: 100, 200, 400 and so on, with 6400 ms after the seventh failure in a row
// and 10 s from the eighth on. The loop ends once the limit is reached, so a long run of failures
// cannot overflow the pause.
std::chrono::milliseconds retry_pause(std::size_t failures) {
    constexpr std::chrono::milliseconds kFirst{100};
    constexpr std::chrono::milliseconds kLongest{10000};
    std::chrono::milliseconds pause = kFirst;
    for (std::size_t k = 1; k < failures && pause < kLongest; ++k) {
        pause *= 2;
    }
    return std::min(pause, kLongest);
}

}  // namespace binding_store

BindingsWriter::BindingsWriter(std::string path, std::chrono::milliseconds answer_patience,
                               WriteFile write_file, binding_store::WritePace pace)
    : path_(std::move(path)),
      answer_patience_(answer_patience),
      write_file_(std::move(write_file)),
      pace_(pace) {
    // Started in the body, once the members set above hold their values, since both threads use
    // them right away.
    thread_.start([this] { run(); });
    answers_.start([this] { answer_when_saved(); });
}

BindingsWriter::~BindingsWriter() {
    // The writer goes first: the answering thread, once stopping, answers every waiting bind
    // whether its table is saved or not.
    thread_.stop();
    answers_.stop();
}

// Never waits for the disk, as the writer releases the mutex while it writes. A newer table
// replaces one not yet written; nothing is lost, because each is the whole table and a later
// generation covers the earlier ones.
void BindingsWriter::save(std::string rendered, Answer answer) {
    {
        std::lock_guard<std::mutex> lock(mutex_);
        pending_ = std::move(rendered);
        pending_generation_ = ++generation_;
        if (answer) {
            // The patience is the disk's: it counts from when the pace lets the write start.
            waiting_.push_back({generation_,
                                std::max(Clock::now(), next_write_at_) + answer_patience_,
                                std::move(answer)});
        }
    }
    changed_.notify_all();
    // Wakes the answering thread as well: it may be sleeping without a deadline, or with a later
    // one than the new bind's.
    saved_.notify_all();
}

std::optional<BindingsWriter::Clock::time_point> BindingsWriter::busySince() const {
    return thread_.liveness().get();
}

std::size_t BindingsWriter::lateAnswers() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return late_answers_;
}

void BindingsWriter::run() {
    binding_store::SaveFailureLines failure_lines(path_);
    std::size_t failures = 0;  // in a row
    Clock::time_point retry_at;
    std::unique_lock<std::mutex> lock(mutex_);
    for (;;) {
        if (failures == 0) {
            changed_.wait(lock, [this] { return thread_.stopping() || pending_; });
        } else {
            // The next attempt writes the latest table, whatever came meanwhile.
            changed_.wait_until(lock, retry_at, [this] { return thread_.stopping(); });
        }
        if (!pending_) {
            return;  // quitting with nothing left to write
        }
        if (failures == 0 && !thread_.stopping() && Clock::now() < next_write_at_) {
            // The pace: what comes meanwhile joins this write. A stop writes at once.
            changed_.wait_until(lock, next_write_at_, [this] { return thread_.stopping(); });
            // Back to the top with pending_ untouched, so that the newest table is the one taken
            // once the pace allows it.
            continue;
        }
        std::string content = std::move(*pending_);
        const std::uint64_t generation = pending_generation_;
        pending_.reset();
        if (content == written_) {
            saved_generation_ = std::max(saved_generation_, generation);
            saved_.notify_all();
            continue;
        }
        // Marks the write as under way for busySince, so a disk that hangs shows as a mark that
        // keeps ageing.
        thread_.liveness().set();
        lock.unlock();
        const WriteResult result = write_file_(path_, content);
        lock.lock();
        thread_.liveness().clear();
        if (result.ok()) {
            next_write_at_ = Clock::now() + binding_store::pause_after_write(pace_, content.size());
            // The binds that wait for a later write wait for the pace too, not only for the disk.
            for (Waiting& waiting : waiting_) {
                // Binds up to this generation are covered by the write just done. The others get
                // the full patience after the next permitted start; max keeps a deadline from
                // moving closer.
                if (waiting.generation > generation) {
                    waiting.deadline =
                        std::max(waiting.deadline, next_write_at_ + answer_patience_);
                }
            }
            written_ = std::move(content);
            saved_generation_ = generation;
            failures = 0;
            if (const binding_store::SaveReport report = failure_lines.saved();
                report.notice != binding_store::SaveNotice::none) {
                print_info(describe(report, path_));
            }
            saved_.notify_all();
            continue;
        }
        ++failures;
        // The failed table goes back only if no newer one came during the write; otherwise it
        // would overwrite the newer one. It keeps its generation, so its binds are still matched
        // to it.
        if (!pending_) {
            pending_ = std::move(content);
            pending_generation_ = generation;
        }
        if (const binding_store::SaveReport report = failure_lines.failed(Clock::now(), result);
            report.notice != binding_store::SaveNotice::none) {
            print_error(describe(report, path_));
        }
        if (thread_.stopping()) {
            return;  // stopping: no pause for another attempt
        }
        retry_at = Clock::now() + binding_store::retry_pause(failures);
    }
}

void BindingsWriter::answer_when_saved() {
    std::unique_lock<std::mutex> lock(mutex_);
    for (;;) {
        const Clock::time_point now = Clock::now();
        std::vector<Answer> due;
        std::size_t late = 0;
        std::optional<Clock::time_point> next_deadline;
        for (auto it = waiting_.begin(); it != waiting_.end();) {
            const bool saved = it->generation <= saved_generation_;
            if (saved || answers_.stopping() || it->deadline <= now) {
                // Late means that the patience ran out: an answer given because of a save or a
                // stop is not counted.
                late += saved || answers_.stopping() ? 0 : 1;
                due.push_back(std::move(it->answer));
                it = waiting_.erase(it);
            } else {
                next_deadline =
                    next_deadline ? std::min(*next_deadline, it->deadline) : it->deadline;
                ++it;
            }
        }
        if (!due.empty()) {
            late_answers_ += late;
            // The answers run without the mutex: one that called save or lateAnswers would
            // otherwise lock up on it, and a slow one would hold up the writer.
            lock.unlock();
            if (late > 0) {
                const auto ms = answer_patience_.count();
                print_warning("警告：绑定表 ",
                              ms % 1000 == 0 ? std::to_string(ms / 1000) + " 秒"
                                             : std::to_string(ms) + " 毫秒",
                              "内未能写入磁盘，", late, " 个绑定已先行应答。");
            }
            for (const Answer& answer : due) {
                answer();
            }
            lock.lock();
            // Scans again before sleeping, since a save or a new bind may have come while the
            // mutex was free and its notification found nobody waiting.
            continue;
        }
        // Reached only with nothing due; as a stop makes every waiting answer due, none is left
        // behind here.
        if (answers_.stopping()) {
            return;
        }
        if (next_deadline) {
            // No condition is needed on the wait: whatever ends it, even a spurious wake-up, the
            // loop looks at every waiting bind afresh.
            saved_.wait_until(lock, *next_deadline);
        } else {
            saved_.wait(lock);
        }
    }
}
