/*
 * Stores the latest X and Y of each tag from serial frames and answers which tags reported and
 * when. The three frame handlers share ingest, which checks the frame, stores the pair, passes it
 * on and then marks the time. Readers take no lock: readTagPosition repeats its loads until the
 * slot's sequence counter shows that X and Y belong together. The counters rely on one writing
 * thread, and fillTagNumberTable has to run before ingest, which looks up tag_id when it prints.
 */
#include "tag_position_store.h"

#include <algorithm>
#include <array>
#include <atomic>
#include <chrono>
#include <iostream>
#include <optional>
#include <string>

#include "console_line.h"
#include "device_protocol.h"
#include "gateway_counters.h"
#include "serial_port.h"
#include "steady_mark.h"

// Indexed by tag number, 0 to 20; ingest never fills slot 0, since isStorableReport turns tag 0
// away.
std::vector<uint16_t> x_local(21, 0);
std::vector<uint16_t> y_local(21, 0);
std::vector<int> tag_id;

namespace {

// Per-slot sequence counter (a seqlock): odd while the writer is between the X and the Y of a
// report. A reader retries until it saw the same even value before and after its two loads.
std::array<std::atomic<uint32_t>, 21> position_sequence{};

// Starts as a no-op, so that ingest can call it without a check before a hook is set.
StoredReportHook stored_report_hook = [](unsigned, uint16_t, uint16_t) {};

// When each slot last took a report, and the latest of them.
std::array<SteadyMark, 21> slot_reported;
// Wall time beside the steady mark: ages are reckoned from the steady one, which clock changes do
// not move.
std::array<std::atomic<int64_t>, 21> slot_reported_wall_ms{};
SteadyMark last_stored_report;

uint16_t load_coordinate(std::vector<uint16_t>& store, size_t slot) {
    // atomic_ref lets a reader and the writer touch a plain vector element at once without a data
    // race. Relaxed is enough, as the order comes from the sequence counter and its fences.
    return std::atomic_ref<uint16_t>(store[slot]).load(std::memory_order_relaxed);
}

void store_coordinate(std::vector<uint16_t>& store, size_t slot, uint16_t value) {
    std::atomic_ref<uint16_t>(store[slot]).store(value, std::memory_order_relaxed);
}

void store_position(size_t slot, uint16_t x, uint16_t y) {
    std::atomic<uint32_t>& sequence = position_sequence[slot];
    // A plain load and store instead of an atomic increment, which holds only with a single
    // writer: two at once could both go from 4 to 5 and hide each other.
    const uint32_t before = sequence.load(std::memory_order_relaxed);
    sequence.store(before + 1, std::memory_order_relaxed);
    // Keeps the odd value ahead of the coordinates: a reader that sees a new X or Y then also
    // finds the counter changed.
    std::atomic_thread_fence(std::memory_order_release);
    store_coordinate(x_local, slot, x);
    store_coordinate(y_local, slot, y);
    // From 4 the counter goes to 5 and ends at 6; release makes both coordinates visible to a
    // reader that loads the 6.
    sequence.store(before + 2, std::memory_order_release);
}

}  // namespace

void setStoredReportHook(StoredReportHook hook) {
    stored_report_hook = hook;
}

void fillTagNumberTable() {
    for (int k = 0; k <= 20; ++k) {
        tag_id.push_back(k);
    }
}

// The slot is not checked here; it must be from 0 to 20.
TagPosition readTagPosition(int slot) {
    const auto index = static_cast<size_t>(slot);
    const std::atomic<uint32_t>& sequence = position_sequence[index];
    for (;;) {
        const uint32_t before = sequence.load(std::memory_order_acquire);
        const TagPosition position{load_coordinate(x_local, index),
                                   load_coordinate(y_local, index)};
        // Keeps the second load of the counter after the two coordinates; moved ahead of them, it
        // could miss a write that began in between.
        std::atomic_thread_fence(std::memory_order_acquire);
        // With 4 before and 6 after, X and Y may come from different reports, so both are loaded
        // again.
        if ((before & 1) == 0 && sequence.load(std::memory_order_relaxed) == before) {
            return position;
        }
    }
}

int tags_seen() {
    int seen = 0;
    for (const auto& sequence : position_sequence) {
        // The counter leaves 0 with a slot's first report, so this counts tags heard at any time,
        // not just lately.
        seen += sequence.load(std::memory_order_relaxed) != 0 ? 1 : 0;
    }
    return seen;
}

int tags_present(std::chrono::steady_clock::time_point now,
                 std::chrono::steady_clock::duration within) {
    int present = 0;
    for (const SteadyMark& reported : slot_reported) {
        const auto at = reported.get();
        // A slot that never reported has no mark and is left out; an age of exactly within still
        // counts.
        present += at && now - *at <= within ? 1 : 0;
    }
    return present;
}

uint32_t reported_tags() {
    uint32_t tags = 0;
    for (std::size_t slot = 1; slot < slot_reported.size(); ++slot) {
        // Bit k stands for tag k: tags 1 and 3 give 2 + 8 = 10. Bit 0 stays clear.
        tags |= slot_reported[slot].get() ? uint32_t{1} << slot : 0;
    }
    return tags;
}

std::optional<std::chrono::steady_clock::time_point> last_report_stored() {
    return last_stored_report.get();
}

std::optional<ReportAge> report_age(int slot, std::chrono::steady_clock::time_point now) {
    if (slot < 0 || slot >= static_cast<int>(slot_reported.size())) {
        return std::nullopt;
    }
    const auto index = static_cast<size_t>(slot);
    const auto at = slot_reported[index].get();
    if (!at) {
        return std::nullopt;
    }
    // Negative if a report came in after the caller took now; it is returned as 0.
    const auto age = std::chrono::duration_cast<std::chrono::milliseconds>(now - *at).count();
    return ReportAge{slot_reported_wall_ms[index].load(std::memory_order_relaxed),
                     std::max<int64_t>(age, 0)};
}

positioningMapData position_record(int slot) {
    const TagPosition position = readTagPosition(slot);
    return positioningMapData{slot, 500, 500, position.x, position.y, 0};
}

bool isStorableReport(const std::vector<uint8_t>& message) {
    using namespace device_protocol;
    // The length comes first, so that a short frame is turned away before its bytes are read.
    if (message.size() < kMinReportLength || message[kValidFlagOffset] != kValidFlag) {
        return false;
    }
    const unsigned slot = message[kTagOffset];
    // The upper bound also protects the other tables, which have 21 slots as well.
    return slot != 0 && slot < x_local.size();
}

namespace {

// The ingest of a frame; each stored report also goes to `also` (a no-op for the plain frame
// handler, which stays the same code as ever).
template <class Also>
void ingest(const std::vector<uint8_t>& message, Also&& also) {
    using namespace device_protocol;
    // Each instantiation of the template has its own copy, so each handler spaces its printed
    // lines separately.
    static std::optional<std::chrono::steady_clock::time_point> last_print;

    if (!isStorableReport(message)) {
        return;
    }
    const unsigned i = message[kTagOffset];
    store_position(i, readBigEndian16(message.data(), kXOffset),
                   readBigEndian16(message.data(), kYOffset));
    // Runs after the store and before the time marks: a hook can read the new position back, while
    // report_age still gives the previous report's age.
    also(i, readBigEndian16(message.data(), kXOffset), readBigEndian16(message.data(), kYOffset));
    GatewayCounters::add(gatewayCounters().reports);

    const LineReadInstant read_at = lineReadInstant();
    const auto now = read_at.steady;
    slot_reported_wall_ms[i].store(
        std::chrono::duration_cast<std::chrono::milliseconds>(read_at.wall.time_since_epoch())
            .count(),
        std::memory_order_relaxed);
    slot_reported[i].set(now);
    last_stored_report.set(now);
    // The first report only starts the interval. With reports at 0, 150 and 250 ms, the third is
    // the first to print.
    if (!last_print) {
        last_print = now;
    }
    if (now - *last_print > std::chrono::milliseconds(200)) {
        // Put together by hand: a string stream for it cost more than the frame's cutting.
        std::string text = "串口数据更新 -> 标签ID: ";
        text += std::to_string(tag_id[i]);
        text += ", X: ";
        text += std::to_string(x_local[i]);
        text += ", Y: ";
        text += std::to_string(y_local[i]);
        emit_line(std::cout, with_journal_prefix(std::cout, LinePriority::debug, text));
        last_print = now;
    }
}

}  // namespace

void onSerialMessageReceived(const std::vector<uint8_t>& message) {
    ingest(message, [](unsigned, uint16_t, uint16_t) {});
}

void onSerialMessageReceivedHooked(const std::vector<uint8_t>& message) {
    ingest(message, stored_report_hook);
}

void onSerialMessageReceivedInto(const std::vector<uint8_t>& message, StoredReportSink& sink) {
    ingest(message, [&sink](unsigned tag, uint16_t x, uint16_t y) { sink.stored(tag, x, y); });
}
