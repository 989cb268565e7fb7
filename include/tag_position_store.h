#pragma once

// The tag position store: slot k holds the latest X and Y reported for tag k (slot 0 never
// receives reports), and the ingest of the serial reports that fills it.
//
// One writer, the serial listener thread; readers on the MQTT callback thread. Every element
// is accessed whole by relaxed atomic 16-bit loads and stores, and a per-slot sequence counter
// lets a reader take X and Y of one and the same report (readTagPosition).

#include <chrono>
#include <cstdint>
#include <optional>
#include <vector>

#include "positioning_data.h"

extern std::vector<uint16_t> x_local;
extern std::vector<uint16_t> y_local;
extern std::vector<int> tag_id;

// X and Y of one report.
struct TagPosition {
    uint16_t x;
    uint16_t y;
};

// Fills `tag_id` with 0 to 20 (start-up, before the listener runs).
void fillTagNumberTable();

// The latest position stored in `slot` (0 to 20), X and Y from the same report.
TagPosition readTagPosition(int slot);

// How many tags have reported a position since the start.
int tags_seen();

// How many tags have reported a position within `within` before `now`.
int tags_present(std::chrono::steady_clock::time_point now,
                 std::chrono::steady_clock::duration within);

// The tags that have reported since the start: bit k set for tag k.
uint32_t reported_tags();

// When the last report was stored, if one was.
std::optional<std::chrono::steady_clock::time_point> last_report_stored();

// When tag `slot` last reported: its wall clock (ms since the Unix epoch) and how long before
// `now` that was; none when it has not reported since the start.
struct ReportAge {
    int64_t ts = 0;
    int64_t age_ms = 0;
};
std::optional<ReportAge> report_age(int slot, std::chrono::steady_clock::time_point now);

// The record an answer for tag `slot` (0 to 20) is rendered from: its latest position on the
// 500 x 500 map.
positioningMapData position_record(int slot);

// The serial listener's frame handler: stores tag, X and Y of a valid report frame and prints
// a progress line at most every 200 ms. Returns nothing; frames that carry no report change
// nothing.
void onSerialMessageReceived(const std::vector<uint8_t>& message);

// Called by onSerialMessageReceivedHooked, on the listener thread, with every report the store
// takes (the frame path's bench and tests). Set before the listener starts.
using StoredReportHook = void (*)(unsigned tag, uint16_t x, uint16_t y);
void setStoredReportHook(StoredReportHook hook);

// onSerialMessageReceived, and each stored report handed to the hook as well. A handler of its
// own: without the stream the listener runs onSerialMessageReceived, which stays as it was.
void onSerialMessageReceivedHooked(const std::vector<uint8_t>& message);

// Where each stored report goes besides the store, called on the listener thread.
class StoredReportSink {
  public:
    virtual ~StoredReportSink() = default;
    virtual void stored(unsigned tag, uint16_t x, uint16_t y) = 0;
};

// onSerialMessageReceived, and each stored report handed to `sink` as well: the gateway's
// path of a report to the zones and the stream, set up when its units are built.
void onSerialMessageReceivedInto(const std::vector<uint8_t>& message, StoredReportSink& sink);

// True when `message` is a report frame the store takes (tag 1 to 20, valid flag set).
bool isStorableReport(const std::vector<uint8_t>& message);
