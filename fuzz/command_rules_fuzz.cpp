// Checks each command rule against its stated rule, written out here independently: the tag
// number conversion against strtol, the topic check against the JSON library's UTF-8 validation
// and a plain walk over the code points, the message-type tests against the exact value of the
// number, and the device identifier check against the topics made of it.

#include <fuzzer/FuzzedDataProvider.h>

#include <cerrno>
#include <climits>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "command_rules.h"
#include "console_line.h"

namespace {

using command_rules::TopicProblem;
using json = nlohmann::json;

[[noreturn]] void fail(const char* what) {
    std::fprintf(stderr, "command rules: %s\n", what);
    std::abort();
}

void checkTagNumber(const std::string& text) {
    // The stated form is what strtol reads in base 10: white space, a sign, digits.
    errno = 0;
    char* end = nullptr;
    const long long value = std::strtoll(text.c_str(), &end, 10);
    const bool converted =
        end != text.c_str() && errno == 0 && value >= INT_MIN && value <= INT_MAX;
    const std::optional<int> number = command_rules::parse_tag_number(text);
    if (number.has_value() != converted || (number && *number != value)) {
        fail("tag number differs from its decimal value");
    }
    const std::optional<int> slot = command_rules::parse_tag_slot(text);
    const bool in_range = converted && value >= 0 && value <= command_rules::kMaxTagNumber;
    if (slot.has_value() != in_range || (slot && *slot != value)) {
        fail("tag slot accepted outside 0 to 20, or refused inside");
    }
}

// The code points of valid UTF-8 text.
std::vector<char32_t> codePoints(const std::string& text) {
    std::vector<char32_t> points;
    for (size_t k = 0; k < text.size();) {
        const auto lead = static_cast<unsigned char>(text[k]);
        const size_t length = lead < 0x80 ? 1 : lead < 0xE0 ? 2 : lead < 0xF0 ? 3 : 4;
        char32_t code = length == 1 ? lead : lead & (0x7F >> length);
        for (size_t n = 1; n < length; ++n) {
            code = (code << 6) | (static_cast<unsigned char>(text[k + n]) & 0x3F);
        }
        points.push_back(code);
        k += length;
    }
    return points;
}

bool isValidUtf8(const std::string& text) {
    try {
        (void)json(text).dump();
        return true;
    } catch (const json::type_error&) {
        return false;
    }
}

// The topic rule as stated: non-empty, at most 65,535 bytes of valid UTF-8 without NUL,
// wildcards, control characters or noncharacters.
bool isAcceptableTopic(const std::string& topic) {
    if (topic.empty() || topic.size() > 65535 || !isValidUtf8(topic)) {
        return false;
    }
    for (const char32_t c : codePoints(topic)) {
        const bool control = c <= 0x1F || (c >= 0x7F && c <= 0x9F);
        const bool noncharacter = (c >= 0xFDD0 && c <= 0xFDEF) || (c & 0xFFFF) >= 0xFFFE;
        if (control || noncharacter || c == '+' || c == '#') {
            return false;
        }
    }
    return true;
}

void checkTopic(const std::string& topic) {
    const bool accepted = command_rules::check_topic(topic) == TopicProblem::none;
    if (accepted != isAcceptableTopic(topic)) {
        fail(accepted ? "topic accepted against the rule" : "acceptable topic refused");
    }
}

// White space (Unicode's White_Space) and what shows as nothing, as stated.
bool isBlankOrInvisible(char32_t c) {
    static const char32_t kListed[] = {0x20,   0x85,   0xA0,   0x1680, 0x180E, 0x2028,
                                       0x2029, 0x202F, 0x205F, 0x2060, 0x3000, 0xFEFF};
    if ((c >= 0x09 && c <= 0x0D) || (c >= 0x2000 && c <= 0x200D)) {
        return true;
    }
    for (const char32_t listed : kListed) {
        if (c == listed) {
            return true;
        }
    }
    return false;
}

void checkDeviceId(const std::string& content) {
    const command_rules::DeviceIdCheck check = command_rules::check_device_id(content);
    std::string expected = content;
    const bool bom = expected.rfind("\xEF\xBB\xBF", 0) == 0;
    if (bom) {
        expected.erase(0, 3);
    }
    if (!expected.empty() && expected.back() == '\n') {
        expected.pop_back();
        if (!expected.empty() && expected.back() == '\r') {
            expected.pop_back();
        }
    }
    if (check.device_id != expected || check.bom_removed != bom) {
        fail("device identifier is not the content without a leading BOM and one line end");
    }
    const bool characters =
        !expected.empty() && isValidUtf8(expected) && expected.size() <= 65535 - 12;
    const std::vector<char32_t> points =
        characters ? codePoints(expected) : std::vector<char32_t>{};
    const bool blank_edge =
        characters && (isBlankOrInvisible(points.front()) || isBlankOrInvisible(points.back()));
    if ((check.edge_character != 0) != blank_edge) {
        fail("a blank at the edge of the identifier missed, or one found where there is none");
    }
    const bool usable = isAcceptableTopic("ser2dev/" + expected) &&
                        isAcceptableTopic("positioning/" + expected) && !expected.empty();
    if ((check.problem == TopicProblem::none && check.edge_character == 0) !=
        (usable && !blank_edge)) {
        fail("device identifier check disagrees with its topics");
    }
    // Quoting for the log takes any bytes and gives valid UTF-8.
    if (!isValidUtf8(quoted_for_log(content))) {
        fail("quoted identifier is not valid UTF-8");
    }
}

// The number's exact value equals `wanted`.
bool hasExactValue(const json& number, int64_t wanted) {
    if (number.is_number_unsigned()) {
        return wanted >= 0 && number.get<uint64_t>() == static_cast<uint64_t>(wanted);
    }
    if (number.is_number_integer()) {
        return number.get<int64_t>() == wanted;
    }
    return number.is_number_float() && number.get<double>() == static_cast<double>(wanted);
}

void checkMessageType(const json& payload) {
    const json* type = nullptr;
    if (payload.is_object() && payload.contains("head") && payload["head"].is_object() &&
        payload["head"].contains("message_type")) {
        type = &payload["head"]["message_type"];
    }
    const bool number = type != nullptr && type->is_number();
    const bool request = number && type->is_number_integer() && hasExactValue(*type, 3);
    if (command_rules::is_position_request(payload) != request) {
        fail("position request test differs from the integer 3");
    }
    try {
        const command_rules::CommandKind kind = command_rules::command_kind(payload);
        const bool reboot = number && hasExactValue(*type, 2011);
        const bool bind = number && hasExactValue(*type, 5000);
        if ((kind == command_rules::CommandKind::reboot) != reboot ||
            (kind == command_rules::CommandKind::bind) != bind) {
            fail("command kind differs from the exact message type");
        }
    } catch (const json::exception&) {
        // The stated way to refuse a payload that is no object or whose type is no number.
        if (number) {
            fail("numeric message type refused with an exception");
        }
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    FuzzedDataProvider input(data, size);
    // Message types: an integer and a float taken from the input, then the input as JSON.
    const json as_integer = {{"head", {{"message_type", input.ConsumeIntegral<int64_t>()}}}};
    const json as_unsigned = {{"head", {{"message_type", input.ConsumeIntegral<uint64_t>()}}}};
    const double real = input.ConsumeFloatingPoint<double>();
    const json as_float = {{"head", {{"message_type", std::isfinite(real) ? real : 0.0}}}};
    const std::string text = input.ConsumeRemainingBytesAsString();

    checkTagNumber(text);
    checkTopic(text);
    checkTopic("app2dev/" + text);
    checkDeviceId(text);
    checkMessageType(as_integer);
    checkMessageType(as_unsigned);
    checkMessageType(as_float);
    const json parsed = json::parse(text, nullptr, false);
    if (!parsed.is_discarded()) {
        checkMessageType(parsed);
    }
    return 0;
}
