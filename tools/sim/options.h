#pragma once

// The simulator's command line.

#include "common.h"
#include "track.h"

namespace sim {

extern const char* const kUsage;

struct Options {
    std::string link;
    std::vector<int> tags{1, 2, 3};
    double rate = 10;  // reports per second; 0 means as fast as the line allows
    long baud = 115200;
    int max_coord = 10000;
    double garbage = 0;
    double split = 0;
    double exceptions = 0;
    double corrupt = 0;  // a report's body changed, its old CRC kept
    double crlf = 0;     // a report's X and Y made of 0x0D and 0x0A bytes
    std::optional<uint64_t> seed;
    std::optional<Track> track;  // every tag follows it instead of its own path
    double noise = 0;            // spread of the reported position, raw units
    double outliers = 0;         // probability of a report far off
    bool verbose = false;
};

// Returns the options, or nothing after printing the reason (or the help text: `exit_code` 0).
std::optional<Options> parseOptions(int argc, char** argv, int& exit_code);

}  // namespace sim
