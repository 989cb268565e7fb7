#pragma once

// The binding table on disk, so that bindings survive a restart (an upgrade, a reboot, a crash):
// one line a binding, written whole or not at all, and read back through the rules of a bind,
// so that a damaged or hand-edited file is never trusted.

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "device_tag_bind.h"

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

// Saves the binding table off the thread that changed it (the MQTT callback thread must not
// wait for a disk): only the latest table is written, however many changes came meanwhile.
class BindingsWriter {
  public:
    using Clock = std::chrono::steady_clock;

    explicit BindingsWriter(std::string path);
    // Writes what is still pending, then ends its thread.
    ~BindingsWriter();

    BindingsWriter(const BindingsWriter&) = delete;
    BindingsWriter& operator=(const BindingsWriter&) = delete;

    // The table to save, rendered; replaces one that is still waiting.
    void save(std::string rendered);

    // Since when a write has been under way, if one is (its liveness).
    std::optional<Clock::time_point> busySince() const;

  private:
    void run();

    const std::string path_;
    mutable std::mutex mutex_;
    std::condition_variable changed_;
    std::optional<std::string> pending_;
    std::string written_;  // what the file holds, as far as this writer knows
    std::optional<Clock::time_point> busy_since_;
    bool quit_ = false;
    std::thread thread_;
};
