#pragma once

// The gateway's output: every step and every failure is one line on standard output or standard
// error, written whole, with the syslog priority prefix ("<3>") when that stream goes to the
// journal, and with every quoted value and foreign text cut to a bound, whatever a sender sent.

#include <cstddef>
#include <iostream>
#include <ostream>
#include <sstream>
#include <string>
#include <string_view>

// The syslog priorities the lines carry in the journal.
enum class LinePriority { error = 3, warning = 4, info = 6, debug = 7 };

// "<N>" when `stream` is std::cout or std::cerr and its descriptor is the one systemd connected to
// the journal (JOURNAL_STREAM); empty otherwise, so that a terminal or a file sees the lines as
// they are.
std::string_view journal_prefix(const std::ostream& stream, LinePriority priority);

// `text` and a line end, each of its lines (it may hold line ends of its own) behind the journal
// prefix when there is one.
std::string with_journal_prefix(const std::ostream& stream, LinePriority priority,
                                const std::string& text);

// Writes one whole line in a single write: the prefix, the parts, a line end, then a flush.
// Several threads print (the serial listener, the MQTT library's threads, the worker, the main
// thread); a line written piece by piece can be torn apart by another thread's line.
template <typename... Parts>
void print_line_as(std::ostream& stream, LinePriority priority, const Parts&... parts) {
    std::ostringstream line;
    (line << ... << parts);
    stream << with_journal_prefix(stream, priority, line.str()) << std::flush;
}

// A progress line (standard output) or an error line (standard error).
template <typename... Parts>
void print_line(std::ostream& stream, const Parts&... parts) {
    print_line_as(stream, &stream == &std::cerr ? LinePriority::error : LinePriority::info,
                  parts...);
}

// Something is not as it should be, but the gateway goes on as planned.
template <typename... Parts>
void print_warning(std::ostream& stream, const Parts&... parts) {
    print_line_as(stream, LinePriority::warning, parts...);
}

// A line per request or per report: kept out of the journal by the unit's LogLevelMax=info.
template <typename... Parts>
void print_chatter(std::ostream& stream, const Parts&... parts) {
    print_line_as(stream, LinePriority::debug, parts...);
}

// The text quoted as a JSON string, safe for any bytes (invalid UTF-8 becomes U+FFFD, control
// characters are escaped) and cut after `max_bytes`, with the full length given, so that one line
// stays one readable line.
std::string quoted_for_log(const std::string& text, std::size_t max_bytes = 120);

// A text from elsewhere (a library's error message, which may quote what a sender sent) cut after
// `max_bytes`, at a character boundary, with the full length given.
std::string cut_for_log(std::string_view text, std::size_t max_bytes = 300);
