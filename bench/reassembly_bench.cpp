// Frame reassembly throughput: a stream of back-to-back 17-byte and 37-byte report frames cut
// from 256-byte reads, the size the serial listener reads at most, every frame's CRC checked.
// A 115200-baud line (8N1) carries 11,520 bytes/s; bytes_per_second divided by that is the
// headroom over the line. A second run puts a burst of random bytes before every 16th frame.
#include <benchmark/benchmark.h>

#include <cstdint>
#include <random>
#include <vector>

#include "device_protocol.h"
#include "frames.h"
#include "serial_port.h"

namespace {

using namespace device_protocol;
using test_support::reportFrame;

void BM_ReassembleReportStream(benchmark::State& state) {
    const std::vector<uint8_t> short_frame = reportFrame(5, 300, 200, kValidFlag, 14);   // 19 bytes
    const std::vector<uint8_t> long_frame = reportFrame(7, 1000, 2000, kValidFlag, 32);  // 37 bytes
    std::vector<uint8_t> stream;
    size_t frames_in_stream = 0;
    // A whole number of 256-byte reads that also ends on a frame boundary.
    std::mt19937 rng(1);
    while (stream.size() % 256 != 0 || stream.empty()) {
        if (state.range(0) != 0 && frames_in_stream % 16 == 0) {
            for (int k = 0; k < 64; ++k) {
                stream.push_back(static_cast<uint8_t>(rng()));
            }
        }
        const auto& frame = (frames_in_stream % 2 == 0) ? short_frame : long_frame;
        stream.insert(stream.end(), frame.begin(), frame.end());
        ++frames_in_stream;
    }

    FrameReassembler reassembler;
    size_t frames = 0;
    uint64_t checksum = 0;
    const FrameReassembler::FrameHandler count = [&](const std::vector<uint8_t>& frame) {
        ++frames;
        checksum += frame[8];
    };
    for (auto _ : state) {
        for (size_t offset = 0; offset < stream.size(); offset += 256) {
            reassembler.feed(stream.data() + offset, 256, count);
        }
        benchmark::DoNotOptimize(checksum);
    }
    if (frames < frames_in_stream * state.iterations()) {
        state.SkipWithError("frames lost");
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * stream.size()));
    state.counters["frames/s"] =
        benchmark::Counter(static_cast<double>(frames), benchmark::Counter::kIsRate);
}
// Argument: 0 a clean stream, 1 with noise bursts.
BENCHMARK(BM_ReassembleReportStream)->Arg(0)->Arg(1);

}  // namespace
