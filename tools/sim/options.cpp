/*
 * Turns the command line into an Options value, or prints the help text or a complaint and returns
 * nothing. parseOptions walks the arguments once, fetches a value where the option takes one, and
 * hands it to small parsers that accept a text whole or not at all. The first bad argument ends
 * the walk, so half-filled options do not reach the caller.
 */
#include "options.h"

namespace sim {

// Defaults and ranges in this text are typed by hand: a change to Options or to a check in
// parseOptions has to be repeated here.
const char* const kUsage =
    R"(Usage: positioning_master_sim [options]

Plays the positioning master on a pseudo-terminal: a Modbus RTU slave at unit 1.
Writing 4 to register 0x003B (function 0x10 or 0x06) starts a stream of report
frames (function 0x03 register read responses, 16 data bytes: tag number at
byte 8, 0x01 at byte 10, X at bytes 13-14, Y at bytes 15-16, big-endian);
writing 0 stops it. Requests with a bad CRC or for another unit are ignored.
The slave path is printed as "slave: PATH" on the first line.

Options:
  --link PATH       also make PATH a symbolic link to the slave (an existing
                    link there is replaced; removed again on exit)
  --tags LIST       tag numbers to report, comma-separated, 0..255
                    (default 1,2,3); reports go round-robin over them
  --rate N|max      reports per second over all tags (default 10); "max"
                    fills the line back to back
  --baud N          line speed used to pace the output, 8N1 = 10 bits per
                    byte (default 115200, i.e. 11520 bytes/s)
  --max-coord N     coordinates move within 0..N, N <= 65535 (default 10000)
  --garbage P       probability 0..1 of 1 to 8 random bytes before a frame
  --split P         probability 0..1 that a frame is written in 2 or 3 pieces
                    with pauses of 1 to 5 ms between them
  --exceptions P    probability 0..1 of an unsolicited exception response
                    (01 83 04 + CRC) before a report frame
  --corrupt P       probability 0..1 that a report's body is changed while it
                    keeps its old CRC (a frame broken on the line)
  --cr-lf P         probability 0..1 that a report's X and Y are made of 0x0D
                    and 0x0A bytes (what a translating line would change)
  --seed N          seed of the fault generator (default: random, printed)
  --track TRACK     every tag follows a scripted track with a known truth:
                    cross:X0:Y0:X1:Y1:N:HOLD  at (X0,Y0) for HOLD seconds, then
                    at (X1,Y1) for HOLD seconds, N times, then at (X1,Y1);
                    jitter:X:Y:A  at X+A and X-A by turns, one per report
  --noise S         normal noise of S raw units of spread on each axis
  --outliers P      probability 0..1 that a report is anywhere on the area
  --verbose         log every frame sent, faults included; otherwise the
                    stream is summarised once a second
  --help            print this text and exit

SIGUSR1 power-cycles the device: its registers are cleared and the stream
stops until the start command comes again.
Stops cleanly on SIGINT or SIGTERM (exit status 0).
)";

namespace {

// strtod stops at the first character it cannot use, so `*end` must be the terminator: "10x"
// fails. Empty text would pass that test and has its own. errno is cleared first because strtod
// sets it on overflow but does not reset it. isfinite turns away "inf" and "nan", which strtod
// accepts.
bool parseNumber(const std::string& text, double& out) {
    char* end = nullptr;
    errno = 0;
    out = std::strtod(text.c_str(), &end);
    return !text.empty() && errno == 0 && *end == '\0' && std::isfinite(out);
}

// Base 10 is fixed, so "0x10" stops at the x and fails. A number too large for long long sets
// errno and is refused.
bool parseInteger(const std::string& text, long long& out) {
    char* end = nullptr;
    errno = 0;
    out = std::strtoll(text.c_str(), &end, 10);
    return !text.empty() && errno == 0 && *end == '\0';
}

// Replaces the default list. "1,,2" fails on its empty item, while the trailing comma of "1,2,"
// yields no further item and passes. Repeats are kept, so "1,1,2" gives tag 1 two turns in a
// round. The list must not be empty: ReportStream takes its tag index modulo the size.
bool parseTags(const std::string& text, std::vector<int>& tags) {
    tags.clear();
    std::stringstream list(text);
    std::string item;
    while (std::getline(list, item, ',')) {
        long long tag = 0;
        if (!parseInteger(item, tag) || tag < 0 || tag > 255) {
            return false;
        }
        tags.push_back(static_cast<int>(tag));
    }
    return !tags.empty();
}

bool parseProbability(const std::string& text, double& out) {
    return parseNumber(text, out) && out >= 0 && out <= 1;
}

}  // namespace

std::optional<Options> parseOptions(int argc, char** argv, int& exit_code) {
    Options options;
    // Set up front for the error returns below; it has no meaning when options are returned.
    exit_code = 2;
    for (int i = 1; i < argc; ++i) {
        std::string name = argv[i];
        std::string value;
        bool has_value = false;
        if (const auto eq = name.find('='); name.rfind("--", 0) == 0 && eq != std::string::npos) {
            value = name.substr(eq + 1);
            name = name.substr(0, eq);
            has_value = true;
        }
        if (name == "--help" || name == "-h") {
            std::fputs(kUsage, stdout);
            exit_code = 0;
            return std::nullopt;
        }
        if (name == "--verbose") {
            options.verbose = true;
            continue;
        }
        // Looked up before a value is fetched, so a misspelt option is reported as unknown and not
        // as lacking a value. A new option with a value needs its name here, a larger array size
        // and a branch below: without the branch `ok` stays true and the value is dropped
        // silently.
        static const std::array<std::string, 14> kWithValue{
            "--link",    "--tags",  "--rate",       "--baud",    "--max-coord",
            "--garbage", "--split", "--exceptions", "--corrupt", "--cr-lf",
            "--seed",    "--track", "--noise",      "--outliers"};
        if (std::find(kWithValue.begin(), kWithValue.end(), name) == kWithValue.end()) {
            Log::error("unknown option " + name + " (see --help)");
            return std::nullopt;
        }
        // The next argument is taken as it stands, even with a leading dash, so "--seed -1"
        // reaches the range check. Advancing `i` keeps the loop from reading the value as an
        // option.
        if (!has_value) {
            if (i + 1 >= argc) {
                Log::error("option " + name + " needs a value (see --help)");
                return std::nullopt;
            }
            value = argv[++i];
        }
        bool ok = true;
        double number = 0;
        long long integer = 0;
        if (name == "--link") {
            options.link = value;
            ok = !value.empty();
        } else if (name == "--tags") {
            ok = parseTags(value, options.tags);
        } else if (name == "--rate") {
            // Options holds "max" as 0, which is why a typed 0 is refused. The upper limit keeps
            // the period between reports at 1 microsecond or more.
            if (value == "max") {
                options.rate = 0;
            } else {
                ok = parseNumber(value, number) && number > 0 && number <= 1e6;
                options.rate = number;
            }
        } else if (name == "--baud") {
            // The lower limit also keeps LineWriter from dividing by zero.
            ok = parseInteger(value, integer) && integer >= 50 && integer <= 10000000;
            options.baud = static_cast<long>(integer);
        } else if (name == "--max-coord") {
            ok = parseInteger(value, integer) && integer >= 1 && integer <= 65535;
            options.max_coord = static_cast<int>(integer);
        } else if (name == "--garbage") {
            ok = parseProbability(value, options.garbage);
        } else if (name == "--split") {
            ok = parseProbability(value, options.split);
        } else if (name == "--exceptions") {
            ok = parseProbability(value, options.exceptions);
        } else if (name == "--corrupt") {
            ok = parseProbability(value, options.corrupt);
        } else if (name == "--cr-lf") {
            ok = parseProbability(value, options.crlf);
        } else if (name == "--track") {
            options.track = parseTrack(value);
            ok = options.track.has_value();
        } else if (name == "--noise") {
            ok = parseNumber(value, options.noise) && options.noise >= 0;
        } else if (name == "--outliers") {
            ok = parseProbability(value, options.outliers);
        } else if (name == "--seed") {
            // Read as signed, so the largest seed is 2^63 - 1. A seed that main draws itself is an
            // unsigned int and can be passed back here.
            ok = parseInteger(value, integer) && integer >= 0;
            options.seed = static_cast<uint64_t>(integer);
        }
        if (!ok) {
            Log::error(std::string("invalid value \"")
                           .append(value)
                           .append("\" for ")
                           .append(name)
                           .append(" (see --help)"));
            return std::nullopt;
        }
    }
    return options;
}

}  // namespace sim
