#pragma once

// The gateway's progress and error lines would bury libFuzzer's own output (which goes to the
// standard error descriptor directly, not through the C++ streams).

#include <iostream>
#include <streambuf>

inline void silenceGatewayLines() {
    struct NullBuffer : std::streambuf {
        int overflow(int c) override { return c; }
    };
    static NullBuffer null_buffer;
    std::cout.rdbuf(&null_buffer);
    std::cerr.rdbuf(&null_buffer);
}
