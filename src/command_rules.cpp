#include "command_rules.h"

#include <utility>
#include <vector>

#include <cctype>
#include <climits>
#include <cstdint>

namespace command_rules {

using json = nlohmann::json;

std::optional<int> parse_tag_number(const std::string& text) {
    size_t pos = 0;
    while (pos < text.size() && std::isspace(static_cast<unsigned char>(text[pos]))) {
        ++pos;
    }
    bool negative = false;
    if (pos < text.size() && (text[pos] == '+' || text[pos] == '-')) {
        negative = text[pos] == '-';
        ++pos;
    }
    int64_t value = 0;
    size_t digits = 0;
    for (; pos < text.size() && text[pos] >= '0' && text[pos] <= '9'; ++pos, ++digits) {
        value = value * 10 + (text[pos] - '0');
        if (value > int64_t{INT32_MAX} + 1) {
            return std::nullopt;
        }
    }
    if (digits == 0) {
        return std::nullopt;
    }
    value = negative ? -value : value;
    if (value > INT32_MAX || value < INT32_MIN) {
        return std::nullopt;
    }
    return static_cast<int>(value);
}

std::optional<int> parse_tag_slot(const std::string& text) {
    const std::optional<int> number = parse_tag_number(text);
    if (!number || *number < 0 || *number > kMaxTagNumber) {
        return std::nullopt;
    }
    return number;
}

namespace {

// Decodes one UTF-8 sequence at text[pos]; advances pos. Empty for anything that is not a
// well-formed shortest encoding of a scalar value.
std::optional<char32_t> decode_utf8(const std::string& text, size_t& pos) {
    const auto byte = [&](size_t k) { return static_cast<unsigned char>(text[k]); };
    const unsigned char lead = byte(pos);
    size_t length = 0;
    char32_t code = 0;
    char32_t minimum = 0;
    if (lead < 0x80) {
        ++pos;
        return lead;
    } else if (lead >= 0xC2 && lead <= 0xDF) {
        length = 2;
        code = lead & 0x1F;
        minimum = 0x80;
    } else if (lead >= 0xE0 && lead <= 0xEF) {
        length = 3;
        code = lead & 0x0F;
        minimum = 0x800;
    } else if (lead >= 0xF0 && lead <= 0xF4) {
        length = 4;
        code = lead & 0x07;
        minimum = 0x10000;
    } else {
        return std::nullopt;
    }
    if (text.size() - pos < length) {
        return std::nullopt;
    }
    for (size_t k = 1; k < length; ++k) {
        const unsigned char next = byte(pos + k);
        if ((next & 0xC0) != 0x80) {
            return std::nullopt;
        }
        code = (code << 6) | (next & 0x3F);
    }
    if (code < minimum || code > 0x10FFFF || (code >= 0xD800 && code <= 0xDFFF)) {
        return std::nullopt;
    }
    pos += length;
    return code;
}

}  // namespace

TopicProblem check_topic(const std::string& topic) {
    if (topic.empty()) {
        return TopicProblem::empty;
    }
    if (topic.size() > kMaxTopicBytes) {
        return TopicProblem::too_long;
    }
    for (size_t pos = 0; pos < topic.size();) {
        const std::optional<char32_t> code = decode_utf8(topic, pos);
        if (!code) {
            return TopicProblem::invalid_utf8;
        }
        const char32_t c = *code;
        if (c == 0) {
            return TopicProblem::nul;
        }
        if (c <= 0x1F || (c >= 0x7F && c <= 0x9F)) {
            return TopicProblem::control;
        }
        if ((c >= 0xFDD0 && c <= 0xFDEF) || (c & 0xFFFE) == 0xFFFE) {
            return TopicProblem::noncharacter;
        }
        if (c == '+' || c == '#') {
            return TopicProblem::wildcard;
        }
    }
    return TopicProblem::none;
}

const char* describe(TopicProblem problem) {
    switch (problem) {
        case TopicProblem::none:
            return "无问题";
        case TopicProblem::empty:
            return "为空";
        case TopicProblem::too_long:
            return "超过 65535 字节";
        case TopicProblem::invalid_utf8:
            return "不是有效的 UTF-8";
        case TopicProblem::nul:
            return "含有空字符";
        case TopicProblem::control:
            return "含有控制字符";
        case TopicProblem::noncharacter:
            return "含有非字符码位";
        case TopicProblem::wildcard:
            return "含有通配符";
    }
    return "未知问题";
}

namespace {

// The exact value of a JSON number as the one integer it equals, if it equals one that fits.
std::optional<int64_t> exact_integer(const json& number) {
    if (number.is_number_unsigned()) {
        const auto value = number.get<uint64_t>();
        return value <= uint64_t{INT64_MAX} ? std::optional<int64_t>(static_cast<int64_t>(value))
                                            : std::nullopt;
    }
    if (number.is_number_integer()) {
        return number.get<int64_t>();
    }
    if (number.is_number_float()) {
        const double value = number.get<double>();
        // Only values well inside the range are converted, so the conversion is defined; the
        // message types of interest are small.
        if (value >= -1e9 && value <= 1e9 &&
            static_cast<double>(static_cast<int64_t>(value)) == value) {
            return static_cast<int64_t>(value);
        }
    }
    return std::nullopt;
}

}  // namespace

CommandKind command_kind(const json& payload) {
    // value() throws the library's type_error for a payload that is not an object; a missing
    // path gives the default.
    const json message_type = payload.value(json::json_pointer("/head/message_type"), json(0));
    if (!message_type.is_number()) {
        // As a conversion to a number would: a string, null or a structure is a type error.
        // A boolean converts to 0 or 1, which is no command.
        if (!message_type.is_boolean()) {
            (void)message_type.get<int64_t>();
        }
        return CommandKind::none;
    }
    const std::optional<int64_t> value = exact_integer(message_type);
    if (value == 2011) {
        return CommandKind::reboot;
    }
    if (value == 5000) {
        return CommandKind::bind;
    }
    return CommandKind::none;
}

bool is_position_request(const json& payload) {
    if (!payload.is_object()) {
        return false;
    }
    const auto head = payload.find("head");
    if (head == payload.end() || !head->is_object()) {
        return false;
    }
    const auto message_type = head->find("message_type");
    if (message_type == head->end() || !message_type->is_number_integer()) {
        return false;
    }
    return exact_integer(*message_type) == 3;
}

const char* const kDeviceTopicPrefixes[2] = {"ser2dev/", "positioning/"};

namespace {

// Unicode's White_Space, and the characters that show as nothing.
bool blank_or_invisible(char32_t c) {
    return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 ||
           (c >= 0x2000 && c <= 0x200D) || c == 0x2028 || c == 0x2029 || c == 0x202F ||
           c == 0x205F || c == 0x2060 || c == 0x3000 || c == 0x180E || c == 0xFEFF;
}

// The blank or invisible character at the start or the end of `id`, or 0 (also when `id` is not
// well-formed UTF-8: then it holds no characters to speak of).
char32_t edge_character(const std::string& id) {
    std::vector<char32_t> points;
    for (size_t pos = 0; pos < id.size();) {
        const std::optional<char32_t> code = decode_utf8(id, pos);
        if (!code) {
            return 0;
        }
        points.push_back(*code);
    }
    if (points.empty()) {
        return 0;
    }
    if (blank_or_invisible(points.front())) {
        return points.front();
    }
    return blank_or_invisible(points.back()) ? points.back() : 0;
}

}  // namespace

DeviceIdCheck check_device_id(const std::string& file_content) {
    DeviceIdCheck result;
    result.device_id = file_content;
    std::string& id = result.device_id;
    // An editor's byte order mark is no part of the identifier.
    if (id.rfind("\xEF\xBB\xBF", 0) == 0) {
        id.erase(0, 3);
        result.bom_removed = true;
    }
    if (!id.empty() && id.back() == '\n') {
        id.pop_back();
        if (!id.empty() && id.back() == '\r') {
            id.pop_back();
        }
        result.line_end_removed = true;
    }
    if (id.empty()) {
        result.problem = TopicProblem::empty;
        return result;
    }
    for (const char* prefix : kDeviceTopicPrefixes) {
        const TopicProblem problem = check_topic(prefix + id);
        if (problem != TopicProblem::none) {
            result.problem = problem;
            break;
        }
    }
    // A blank at an edge (often a control character too, a line end) is the clearer complaint.
    if (result.problem != TopicProblem::too_long) {
        result.edge_character = edge_character(id);
        if (result.edge_character != 0) {
            result.problem = TopicProblem::none;
        }
    }
    return result;
}

namespace {}  // namespace

}  // namespace command_rules
