#pragma once

// The rules the command channel applies to what arrives from outside: tag numbers given as text,
// topics made of received or configured text, message types, and the device identifier. Pure
// functions, no broker and no output, so that each rule can be tested case by case.

#include <nlohmann/json.hpp>

#include <cstddef>
#include <optional>
#include <string>

namespace command_rules {

// Highest tag number, and so the last slot of the position store.
constexpr int kMaxTagNumber = 20;

// The MQTT limit for a topic: its length travels in two bytes.
constexpr std::size_t kMaxTopicBytes = 65535;

// The longest tag identifier a binding keeps. A tag is kept as it was given, and whatever
// follows its digits counts: the bound keeps the table and its file bounded.
constexpr std::size_t kMaxTagIdBytes = 65535;

// A tag number given as text: leading white space, an optional sign, then decimal digits;
// whatever follows the digits is ignored. Empty when there are no digits or the value does not
// fit a 32-bit signed integer.
std::optional<int> parse_tag_number(const std::string& text);

// A tag number that addresses a slot of the position store (0 to kMaxTagNumber).
std::optional<int> parse_tag_slot(const std::string& text);

// The reasons for which a text cannot be a topic or a subscription filter of this gateway. The
// broker refuses all of them but the wildcards, and a refused subscription costs the
// connection; a wildcard would subscribe more than the one topic meant.
enum class TopicProblem {
    none,
    empty,
    too_long,      // more than kMaxTopicBytes bytes
    invalid_utf8,  // malformed, overlong, a surrogate or beyond U+10FFFF
    nul,           // U+0000
    control,       // U+0001 to U+001F, U+007F to U+009F
    noncharacter,  // U+FDD0 to U+FDEF, U+xFFFE and U+xFFFF of every plane
    wildcard,      // '+' or '#'
};

TopicProblem check_topic(const std::string& topic);

// The problem in words, for the refusal lines.
const char* describe(TopicProblem problem);

// What a message on the command topic asks for. A number counts only when it has exactly the
// value: an integer, or a float such as 5000.0; 2011.5 or 2^32 + 2011 are neither.
enum class CommandKind { none, reboot, bind };

// Reads /head/message_type; a missing one is no command. Throws the JSON library's type_error
// when the payload is not an object or the type is not a number (a string, for instance).
CommandKind command_kind(const nlohmann::json& payload);

// True only for {"head": {"message_type": 3, ...}, ...} with the integer 3 (3.0 does not count).
bool is_position_request(const nlohmann::json& payload);

// The device identifier as read from its file, checked and with a trailing line end removed.
struct DeviceIdCheck {
    std::string device_id;  // without a leading byte order mark and the trailing line end
    bool bom_removed = false;
    bool line_end_removed = false;
    // A character at the start or the end that is white space or invisible (U+00A0, U+200B,
    // U+FEFF and their like): taken into the topics, it makes a gateway that looks healthy and
    // hears nothing. 0 when there is none.
    char32_t edge_character = 0;
    TopicProblem problem = TopicProblem::none;  // the first problem of a topic made of it
};

// The prefixes of the topics made of the device identifier (command topic, position topic).
extern const char* const kDeviceTopicPrefixes[2];

DeviceIdCheck check_device_id(const std::string& file_content);

}  // namespace command_rules
