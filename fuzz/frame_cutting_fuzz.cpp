// Feeds arbitrary bytes to the frame reassembler in chunks of varying size and checks what the
// listener relies on: every delivered frame is exactly as long as the length rule says and
// carries a correct CRC, the pending bytes stay bounded, and how the bytes are split into reads
// never changes which frames come out.

#include <fuzzer/FuzzedDataProvider.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <vector>

#include "serial_port.h"

namespace {

using Frames = std::vector<std::vector<uint8_t>>;

[[noreturn]] void fail(const char* what) {
    std::fprintf(stderr, "frame cutting: %s\n", what);
    std::abort();
}

void checkFrame(const std::vector<uint8_t>& frame) {
    const size_t expected = parseMessageLength(frame);
    if (expected == 0 || frame.size() != expected) {
        fail("delivered frame's length differs from the length rule");
    }
    const uint16_t crc = SerialPort::crc16(frame.data(), frame.size() - 2);
    if (frame[frame.size() - 2] != (crc & 0xFF) || frame[frame.size() - 1] != (crc >> 8)) {
        fail("delivered frame has a wrong CRC");
    }
}

// Cuts `stream` fed in the given chunk sizes (the last chunk takes what is left).
Frames cut(const std::vector<uint8_t>& stream, const std::vector<size_t>& chunks) {
    FrameReassembler reassembler;
    Frames frames;
    const FrameReassembler::FrameHandler collect = [&frames](const std::vector<uint8_t>& frame) {
        checkFrame(frame);
        frames.push_back(frame);
    };
    size_t offset = 0;
    for (size_t k = 0; offset < stream.size(); ++k) {
        const size_t left = stream.size() - offset;
        const size_t len = k < chunks.size() ? std::min(chunks[k], left) : left;
        reassembler.feed(stream.data() + offset, len, collect);
        offset += len;
        // After a read has been cut, only the start of one frame can still be pending.
        if (reassembler.buffered() >= FrameReassembler::kMaxFrameLength) {
            fail("pending bytes exceed the longest frame");
        }
    }
    return frames;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    FuzzedDataProvider input(data, size);
    // The first bytes choose the read sizes, 1 to 300 bytes each (a serial read returns at
    // most 256, the reassembler takes any length); the rest is the line's byte stream.
    std::vector<size_t> chunks(input.ConsumeIntegralInRange<size_t>(0, 16));
    for (size_t& chunk : chunks) {
        chunk = input.ConsumeIntegralInRange<size_t>(1, 300);
    }
    const std::vector<uint8_t> stream = input.ConsumeRemainingBytes<uint8_t>();

    const Frames whole = cut(stream, {stream.size()});
    const Frames chunked = cut(stream, chunks);
    const Frames bytewise = cut(stream, std::vector<size_t>(stream.size(), 1));
    if (whole != chunked || whole != bytewise) {
        fail("a different split of the same bytes delivered different frames");
    }
    return 0;
}
