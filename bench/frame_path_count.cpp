// The serial listener's work per report frame, for counting its instructions under callgrind:
// each 19-byte report frame (the shortest the device sends, 606 a second at 115200 baud) fed
// by itself, as the line delivers it at that pace, through the reassembly, the CRC and the
// position store. `stream_load` runs it under valgrind; by hand:
//
//   valgrind --tool=callgrind --toggle-collect='*feed_frames*' build/plain/bench/frame_path_count
//   off 10000
//
// Modes: off (the store alone, as with GATEWAY_STREAM unset), on (the store handing each report
// to the position stream, whose thread publishes into nothing), filter (on, with
// GATEWAY_FILTER=on: each report through the position filter as well), rules (the stream's rules
// and payload per message, no serial line: each report is a message of its own).
#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "frames.h"
#include "serial_port.h"
#include "tag_position_store.h"
#include "tag_stream.h"
#include "tag_stream_publisher.h"

namespace {

std::vector<std::vector<uint8_t>> make_frames(int count) {
    std::vector<std::vector<uint8_t>> frames;
    frames.reserve(static_cast<std::size_t>(std::max(count, 0)));
    for (int k = 0; k < count; ++k) {
        frames.push_back(test_support::reportFrame(static_cast<uint8_t>(k % 20 + 1),
                                                   static_cast<uint16_t>(k),
                                                   static_cast<uint16_t>(k * 7)));
    }
    return frames;
}

// What callgrind counts: one frame per feed, as the listener gets them at the line's pace.
__attribute__((noinline)) void feed_frames(FrameReassembler& reassembler,
                                           const std::vector<std::vector<uint8_t>>& frames,
                                           const FrameReassembler::FrameHandler& handler) {
    for (const auto& frame : frames) {
        reassembler.feed(frame.data(), frame.size(), handler);
    }
}

// Each report a message: the rules, then the payload of what is due.
__attribute__((noinline)) std::size_t feed_rules(TagStream& stream, int count) {
    std::vector<TagStreamMessage> due;
    due.reserve(TagStream::kLastTag);
    std::size_t bytes = 0;
    auto now = std::chrono::steady_clock::time_point(std::chrono::hours(1));
    for (int k = 0; k < count; ++k) {
        now += std::chrono::milliseconds(10);  // 20 tags in turn: each tag's interval is over
        stream.report(k % 20 + 1, static_cast<uint16_t>(k), static_cast<uint16_t>(k * 7),
                      1'780'000'000'000 + k, now);
        due.clear();
        stream.due(now, due);
        for (const TagStreamMessage& message : due) {
            bytes += tagStreamPayload(message).size();
        }
    }
    return bytes;
}

}  // namespace

int main(int argc, char* argv[]) {
    const std::string mode = argc > 1 ? argv[1] : "off";
    const int count = argc > 2 ? std::atoi(argv[2]) : 10000;
    if ((mode != "off" && mode != "on" && mode != "filter" && mode != "rules") || count <= 0) {
        std::fprintf(stderr, "usage: frame_path_count off|on|filter|rules [frames]\n");
        return 2;
    }
    fillTagNumberTable();
    if (mode == "rules") {
        TagStream stream(TagStreamTiming{});
        std::printf("%zu payload bytes\n", feed_rules(stream, count));
        return 0;
    }
    static TagStreamPublisher* stream = nullptr;
    TagStreamPublisher publisher("positioning/bench/tags/", TagStreamTiming{},
                                 [](const std::string&, const std::string&) {});
    if (mode == "filter") {
        publisher.setFilter(FilterSettings{3000});
    }
    if (mode == "on" || mode == "filter") {
        stream = &publisher;
        setStoredReportHook(
            [](unsigned tag, uint16_t x, uint16_t y) { stream->report(tag, x, y); });
    }
    const auto frames = make_frames(count);
    FrameReassembler reassembler;
    const FrameReassembler::FrameHandler handler =
        mode == "off" ? onSerialMessageReceived : onSerialMessageReceivedHooked;
    feed_frames(reassembler, frames, handler);
    std::printf("%d frames, %d tags seen\n", count, tags_seen());
    return 0;
}
