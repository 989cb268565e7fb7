// Hands any frame to the position store's ingest, directly and as the reassembler delivers it
// from the same bytes: no access outside the store (the sanitizers watch), and afterwards every
// slot holds either what it held before or the X/Y of a report for that very tag.

#include <array>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <vector>

#include "quiet_output.h"
#include "serial_port.h"
#include "tag_position_store.h"

namespace {

[[noreturn]] void fail(const char* what) {
    std::fprintf(stderr, "report ingest: %s\n", what);
    std::abort();
}

using Positions = std::array<TagPosition, 21>;

Positions snapshot() {
    Positions positions{};
    for (int slot = 0; slot <= 20; ++slot) {
        positions[slot] = readTagPosition(slot);
    }
    return positions;
}

bool operator==(const TagPosition& a, const TagPosition& b) {
    return a.x == b.x && a.y == b.y;
}

// Ingests one frame and checks the store against the report layout as stated: tag at byte 8,
// valid flag 0x01 at byte 10, X big-endian at 13-14, Y at 15-16.
void ingest(const std::vector<uint8_t>& frame) {
    const Positions before = snapshot();
    onSerialMessageReceived(frame);
    const Positions after = snapshot();

    const bool report = frame.size() >= 17 && frame[10] == 0x01 && frame[8] >= 1 && frame[8] <= 20;
    for (int slot = 0; slot <= 20; ++slot) {
        if (report && slot == frame[8]) {
            const TagPosition reported{static_cast<uint16_t>(frame[13] << 8 | frame[14]),
                                       static_cast<uint16_t>(frame[15] << 8 | frame[16])};
            if (!(after[slot] == reported)) {
                fail("stored position is not the report's X/Y");
            }
        } else if (!(after[slot] == before[slot])) {
            fail("a slot changed that the frame does not report");
        }
    }
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    silenceGatewayLines();
    fillTagNumberTable();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const std::vector<uint8_t> bytes(data, data + size);
    ingest(bytes);
    FrameReassembler reassembler;
    reassembler.feed(data, size, [](const std::vector<uint8_t>& frame) { ingest(frame); });
    return 0;
}
