#pragma once

#include <ostream>
#include <sstream>

// Writes one whole line in a single write: the parts, a line end, then a flush. Several threads
// print (the serial listener, the MQTT library's threads, the worker, the main thread); a line
// written piece by piece can be torn apart by another thread's line.
template <typename... Parts>
void print_line(std::ostream& stream, const Parts&... parts) {
    std::ostringstream line;
    (line << ... << parts);
    line << '\n';
    stream << line.str() << std::flush;
}
