#pragma once

// The binding table on disk, so that bindings survive a restart (an upgrade, a reboot, a crash):
// one line a binding, written whole or not at all, and read back through the rules of a bind,
// so that a damaged or hand-edited file is never trusted.

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "device_tag_bind.h"
#include "file_operations.h"
#include "named_thread.h"

namespace binding_store {

// The first line of every bindings file.
inline constexpr char kHeader[] = "# positioning-gateway bindings 1";

// The table as the file holds it: the header, then "<tag>\t<application topic>" per binding.
std::string render(const deviceTable& table);

struct Restored {
    deviceTable table;
    // One line per binding refused (and one for the rest when there are many), or one for the
    // whole file when it is not a bindings file at all.
    std::vector<std::string> refusals;
};

// What `text` (the content of `path`, named in the lines) binds, each line checked as a bind is.
Restored parse(const std::string& text, const std::string& path);

// The bindings in the file at `path`: none, without a line, when there is no file yet.
Restored load(const std::string& path);

}  // namespace binding_store

namespace binding_store {

// What the writer says about its saves: nothing, a failure, or a save after failures.
enum class SaveNotice {
    none,
    failed,       // the save failed (`write`); `failures` since the last line said, this one too
    saved_again,  // the table is on the disk after `failures` failed saves in a row
};

struct SaveReport {
    SaveNotice notice = SaveNotice::none;
    WriteResult write;
    std::size_t failures = 0;
};

// The report's line for the bindings file at `path`; empty for none.
std::string describe(const SaveReport& report, const std::string& path);

// When a save that fails again and again (a full disk) is said: the first at once, then at most
// one per interval with the failures in between counted, and once when the table is on the disk
// again.
class SaveFailureLines {
  public:
    using Clock = std::chrono::steady_clock;

    explicit SaveFailureLines(std::string path,
                              std::chrono::milliseconds interval = std::chrono::seconds(10))
        : path_(std::move(path)), interval_(interval) {}

    // The report of a failure at `now`: none while the last one said is younger than the
    // interval.
    SaveReport failed(Clock::time_point now, const WriteResult& why);
    // The report of a save: none when the last save did not fail.
    SaveReport saved();

  private:
    std::string path_;
    std::chrono::milliseconds interval_;
    std::optional<Clock::time_point> last_line_;
    std::size_t unsaid_ = 0;    // failures since the last line
    std::size_t in_a_row_ = 0;  // failures since the last save
};

// The pause before the next attempt after `failures` failed saves in a row: 100 ms, doubling, at
// most 10 s.
std::chrono::milliseconds retry_pause(std::size_t failures);

// How often and how much the writer writes, whatever arrives: after a write of `bytes` the next
// waits at least `min_interval`, and at least as long as `bytes` take at `bytes_per_second`. In
// any window of T seconds the file then costs at most bytes_per_second * T plus one file (the
// largest table, 20 bindings of the longest tag and topic, is about 2.6 MB), and at most
// T / min_interval + 1 writes.
struct WritePace {
    std::chrono::milliseconds min_interval{250};
    std::size_t bytes_per_second = std::size_t{64} * 1024;
};

// The pause after a write of `bytes`.
std::chrono::milliseconds pause_after_write(const WritePace& pace, std::size_t bytes);

}  // namespace binding_store

// Saves the binding table off the thread that changed it (the MQTT callback thread must not
// wait for a disk): only the latest table is written, however many changes came meanwhile. A
// save that fails is tried again, with growing pauses, until the table is on the disk.
//
// A bind is answered once the table that holds it is on the disk (after the file's fsync), so
// that an answered bind survives a power cut; the binds that come during a write are written
// together by the next. The writes keep their pace (binding_store::WritePace), so that a flood of
// binds costs the disk a bounded number of bytes a second; an answer waits for the write that
// holds its bind, however long the pace holds that write back. A disk slower than the answers'
// patience (counted from the moment the write may start) does not hold an answer longer: it goes
// out then, with a warning line, and is counted.
class BindingsWriter {
  public:
    using Clock = std::chrono::steady_clock;
    using Answer = std::function<void()>;
    // Writes the file whole or not at all (write_file_atomically).
    using WriteFile =
        std::function<WriteResult(const std::string& path, const std::string& content)>;

    explicit BindingsWriter(std::string path,
                            std::chrono::milliseconds answer_patience = std::chrono::seconds(1),
                            WriteFile write_file = write_file_atomically,
                            binding_store::WritePace pace = {});
    // Writes what is still pending (once), answers what waits, then ends its threads.
    ~BindingsWriter();

    BindingsWriter(const BindingsWriter&) = delete;
    BindingsWriter& operator=(const BindingsWriter&) = delete;

    // The table to save, rendered; replaces one that is still waiting. `answer`, when given, runs
    // on the writer's answering thread once this table (or a later one) is on the disk, or when
    // the patience has run out.
    void save(std::string rendered, Answer answer = {});

    // Since when a write has been under way, if one is (its liveness).
    std::optional<Clock::time_point> busySince() const;

    // The answers that went out before their table was on the disk.
    std::size_t lateAnswers() const;

  private:
    struct Waiting {
        std::uint64_t generation;  // the save that made the table holding it
        Clock::time_point deadline;
        Answer answer;
    };

    void run();
    void answer_when_saved();

    const std::string path_;
    const std::chrono::milliseconds answer_patience_;
    const WriteFile write_file_;
    const binding_store::WritePace pace_;
    mutable std::mutex mutex_;
    Clock::time_point next_write_at_{};  // the pace's: no write before it
    std::condition_variable changed_;
    std::condition_variable saved_;
    std::optional<std::string> pending_;
    std::uint64_t generation_ = 0;  // of the latest save()
    std::uint64_t pending_generation_ = 0;
    std::uint64_t saved_generation_ = 0;  // the latest on the disk
    std::vector<Waiting> waiting_;
    std::size_t late_answers_ = 0;
    std::string written_;  // what the file holds, as far as this writer knows
    // The writer's liveness mark: since when a write has been under way. The answers end
    // after the writer, so that every answer waiting goes out.
    NamedThread thread_{"bind-writer", [this] {
                            std::lock_guard<std::mutex> lock(mutex_);
                            changed_.notify_all();
                        }};
    NamedThread answers_{"bind-answers", [this] {
                             std::lock_guard<std::mutex> lock(mutex_);
                             saved_.notify_all();
                         }};
};
