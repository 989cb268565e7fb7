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
// and payload per message, no serial line: each report is a message of its own), line (the
// listener's whole path on its own thread: a real port on a pseudo-terminal, each frame written
// once the one before was read, through select, read, the echo check of the start command sent,
// the reassembly and the store; count it with --toggle-collect='*listenerLoop*'), site (as on,
// and each report also through the zones: 50 zones of 20 corners each, the frame into metres and
// the zone rule, as with GATEWAY_SITE_FILE), site-filter (as site, with the filter on: each
// report into the site's metres once more for the filter, and back to raw units).
#include <sys/ioctl.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>
#include <vector>

#include "device_protocol.h"
#include "frames.h"
#include "pty_pair.h"
#include "serial_port.h"
#include "tag_position_store.h"
#include "tag_stream.h"
#include "tag_stream_publisher.h"
#include "zone_publisher.h"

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

// The port's listener takes every frame off a pseudo-terminal, one read each.
int feed_line(const std::vector<std::vector<uint8_t>>& frames) {
    test_support::PtyPair pty;
    SerialPort port(pty.slavePath());
    if (!port.open(B115200)) {
        return 1;
    }
    port.startListening(onSerialMessageReceived);
    port.send(device_protocol::kStartCommand);  // as at start-up: the echo check has a frame
    for (const auto& frame : frames) {
        pty.write(frame);
        // Until the listener has read it: the bench's thread does no work on the listener's.
        for (int waiting = 1; waiting > 0;) {
            ::usleep(100);
            ::ioctl(pty.slaveFd(), FIONREAD, &waiting);
        }
    }
    ::usleep(20'000);
    port.stopListening();
    return 0;
}

// 50 zones of 20 corners (circles of 2 m drawn as polygons) on a 10 m grid, 0.01 m a unit: the
// frames' positions (x = k, y = 7k) cross some of them and pass most far away.
SitePlan fifty_zones() {
    std::string text = R"({"frame":{"metres_per_unit":0.01},"zones":[)";
    for (int zone = 0; zone < 50; ++zone) {
        const int row = zone / 10;  // rows of ten
        const double cx = 5 + 10 * (zone % 10);
        const double cy = 5 + 10 * row;
        text += (zone ? ",{" : "{") + std::string("\"id\":\"z") + std::to_string(zone) +
                "\",\"polygon_m\":[";
        for (int corner = 0; corner < 20; ++corner) {
            const double angle = corner * 2 * 3.14159265358979 / 20;
            text += (corner ? ",[" : "[") + std::to_string(cx + 2 * std::cos(angle)) + "," +
                    std::to_string(cy + 2 * std::sin(angle)) + "]";
        }
        text += "]}";
    }
    text += R"(],"hysteresis":{"margin_m":0.3,"dwell_ms":1000}})";
    SiteFileCheck check = parseSiteFile(text, "bench");
    if (!check.site) {
        std::fprintf(stderr, "%s\n", check.problems.front().c_str());
        std::exit(1);
    }
    return std::move(*check.site);
}

}  // namespace

int main(int argc, char* argv[]) {
    const std::string mode = argc > 1 ? argv[1] : "off";
    const int count = argc > 2 ? std::atoi(argv[2]) : 10000;
    if ((mode != "off" && mode != "on" && mode != "filter" && mode != "rules" && mode != "line" &&
         mode != "site" && mode != "site-filter") ||
        count <= 0) {
        std::fprintf(
            stderr, "usage: frame_path_count off|on|filter|rules|line|site|site-filter [frames]\n");
        return 2;
    }
    fillTagNumberTable();
    if (mode == "line") {
        try {
            const int failed = feed_line(make_frames(count));
            std::printf("%d frames, %d tags seen\n", count, tags_seen());
            return failed;
        } catch (const std::exception& e) {
            std::fprintf(stderr, "frame_path_count: %s\n", e.what());
            return 1;
        }
    }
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
    static ZonePublisher* zones = nullptr;
    std::unique_ptr<ZonePublisher> zone_publisher;
    if (mode == "site" || mode == "site-filter") {
        ZonePublisher::Broker nowhere;
        nowhere.connected = [] { return true; };
        nowhere.publish = [](const std::string&, const std::string&, int, bool) {};
        zone_publisher = std::make_unique<ZonePublisher>(fifty_zones(), "positioning/bench/",
                                                         std::chrono::seconds(5), nowhere);
        zones = zone_publisher.get();
        stream = &publisher;
        if (mode == "site-filter") {
            publisher.setFilter(FilterSettings{3}, fifty_zones().frame);
        }
        publisher.setSiteFields(
            [](int tag, uint16_t x, uint16_t y) { return zones->streamFields(tag, x, y); });
        setStoredReportHook([](unsigned tag, uint16_t x, uint16_t y) {
            const SitePoint metres = zones->report(tag, x, y);
            stream->report(tag, x, y, &metres);
        });
    }
    const auto frames = make_frames(count);
    FrameReassembler reassembler;
    const FrameReassembler::FrameHandler handler =
        mode == "off" ? onSerialMessageReceived : onSerialMessageReceivedHooked;
    feed_frames(reassembler, frames, handler);
    std::printf("%d frames, %d tags seen\n", count, tags_seen());
    return 0;
}
