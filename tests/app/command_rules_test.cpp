/*
 * Checks the rules that decide on input before anything acts on it: which tag a text names,
 * whether a topic can be used, what a JSON command asks for, which device identifier a file's
 * content gives, and how arbitrary bytes are shown in a log line. Each test walks a table of
 * inputs and expected results, and the tests share no state. The tables sit mostly on the edges of
 * a rule, with the last accepted value next to the first refused one, so a changed limit shows up
 * as a single failing row.
 */
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <optional>
#include <string>

#include "command_rules.h"
#include "console_line.h"

namespace {

using nlohmann::json;
using namespace command_rules;

// The number is what the text reads as; the slot is that number if it lies from 0 to 20. So "21"
// has a number and no slot, while "abc" has neither.
struct TagCase {
    std::string text;
    std::optional<int> number;
    std::optional<int> slot;
};

// White space in front, a sign and leading zeros are accepted, and reading stops at the first
// character that is not a digit: " 7abc" gives 7 and "3.9" gives 3. The sign must touch its
// digits, so "- 3" gives nothing.
TEST(CommandRules, TagNumbers) {
    // A value outside int has no number at all: 2147483647 is read, 2147483648 is not. The
    // smallest int is written as a subtraction because the literal 2147483648 does not fit in int.
    // Size is judged by value and not by length, as the long row of zeros ending in 3 shows.
    const TagCase cases[] = {
        {"0", 0, 0},
        {"3", 3, 3},
        {"03", 3, 3},
        {"003", 3, 3},
        {"+3", 3, 3},
        {"20", 20, 20},
        {" 7abc", 7, 7},
        {"\t\n 5", 5, 5},
        {"21", 21, std::nullopt},
        {"-1", -1, std::nullopt},
        {"-0", 0, 0},
        {"2147483647", 2147483647, std::nullopt},
        {"-2147483648", -2147483647 - 1, std::nullopt},
        {"2147483648", std::nullopt, std::nullopt},
        {"99999999999", std::nullopt, std::nullopt},
        {"00000000000000000000000000000003", 3, 3},
        {"", std::nullopt, std::nullopt},
        {" ", std::nullopt, std::nullopt},
        {"abc", std::nullopt, std::nullopt},
        {"+", std::nullopt, std::nullopt},
        {"- 3", std::nullopt, std::nullopt},
        {"3.9", 3, 3},
        {std::string("4\0", 2), 4, 4},
    };
    for (const auto& c : cases) {
        // The text is shown as JSON so that tabs and zero bytes are visible in a failure. Dumping
        // throws on malformed UTF-8, so the texts in this table have to be valid.
        EXPECT_EQ(parse_tag_number(c.text), c.number) << json(c.text).dump();
        EXPECT_EQ(parse_tag_slot(c.text), c.slot) << json(c.text).dump();
    }
}

struct TopicCase {
    std::string topic;
    TopicProblem problem;
};

// The prefix is 8 bytes long and counts towards the limit: 65,527 letters make 65,535 bytes and
// pass, 65,528 make 65,536 and are too long. It also means that app("") is not an empty topic.
std::string app(const std::string& dev_id) {
    return "app2dev/" + dev_id;
}

TEST(CommandRules, TopicCheck) {
    // A form longer than needed is refused even if its bits spell a plain character: c0 af carries
    // 2f, the slash. The bytes f4 90 80 80 add up to 0x100000 + 0x10000 = 0x110000, one past the
    // last code point, U+10FFFF. Noncharacters are valid UTF-8 and have a result of their own:
    // U+FDD0 to U+FDEF, and code points ending in FFFE or FFFF.
    const TopicCase cases[] = {
        {app("A"), TopicProblem::none},
        {app(""), TopicProblem::none},
        {app("a/b/c"), TopicProblem::none},
        {app("$x"), TopicProblem::none},
        {app(" spaced "), TopicProblem::none},
        {app("\u00a0"), TopicProblem::none},  // the first character after C1
        {app("设备-7"), TopicProblem::none},
        {app("\ufdcf"), TopicProblem::none},  // just before the noncharacter block
        {app("\ufdf0"), TopicProblem::none},  // just after it
        {app("\ufffd"), TopicProblem::none},
        {app("\U0001F600"), TopicProblem::none},
        {app("\U0010FFFD"), TopicProblem::none},
        {app(std::string(65527, 'x')), TopicProblem::none},  // 65,535 bytes in all
        {"", TopicProblem::empty},
        {app(std::string(65528, 'x')), TopicProblem::too_long},
        {app("A+"), TopicProblem::wildcard},
        {app("+"), TopicProblem::wildcard},
        {app("#"), TopicProblem::wildcard},
        {app("a/#"), TopicProblem::wildcard},
        {app(std::string("A\0B", 3)), TopicProblem::nul},
        {app("\x01"), TopicProblem::control},
        {app("\t"), TopicProblem::control},
        {app("\n"), TopicProblem::control},
        {app("\r"), TopicProblem::control},
        {app("\x1f"), TopicProblem::control},
        {app("\x7f"), TopicProblem::control},
        {app("\u0080"), TopicProblem::control},
        {app("\u0085"), TopicProblem::control},
        {app("\u009f"), TopicProblem::control},
        {app("\ufdd0"), TopicProblem::noncharacter},
        {app("\ufdef"), TopicProblem::noncharacter},
        {app("\ufffe"), TopicProblem::noncharacter},
        {app("\uffff"), TopicProblem::noncharacter},
        {app("\U0001FFFE"), TopicProblem::noncharacter},
        {app("\U0010FFFF"), TopicProblem::noncharacter},
        {app("\xff"), TopicProblem::invalid_utf8},
        {app("\xc3"), TopicProblem::invalid_utf8},              // cut short
        {app("\xc3("), TopicProblem::invalid_utf8},             // bad continuation
        {app("\x80"), TopicProblem::invalid_utf8},              // lone continuation
        {app("\xc0\xaf"), TopicProblem::invalid_utf8},          // overlong '/'
        {app("\xe0\x80\xaf"), TopicProblem::invalid_utf8},      // overlong '/'
        {app("\xf0\x80\x80\xaf"), TopicProblem::invalid_utf8},  // overlong '/'
        {app("\xc0\x80"), TopicProblem::invalid_utf8},          // overlong NUL
        {app("\xed\xa0\x80"), TopicProblem::invalid_utf8},      // surrogate U+D800
        {app("\xed\xbf\xbf"), TopicProblem::invalid_utf8},      // surrogate U+DFFF
        {app("\xf4\x90\x80\x80"), TopicProblem::invalid_utf8},  // U+110000
        {app("\xf5\x80\x80\x80"), TopicProblem::invalid_utf8},
        {app("\xfe"), TopicProblem::invalid_utf8},
    };
    // The topic goes through quoted_for_log because many rows hold bytes that a JSON dump would
    // throw on.
    for (const auto& c : cases) {
        EXPECT_EQ(check_topic(c.topic), c.problem)
            << quoted_for_log(c.topic) << " " << describe(c.problem);
    }
}

struct KindCase {
    const char* payload;
    CommandKind kind;
};

// The number has to equal 2011 or 5000 exactly, however it is written: 2011.0 and 2.011e3 are
// reboots, 2011.5 is nothing. A missing head or message_type, or a head that is no object, is also
// nothing and not an error.
TEST(CommandRules, CommandKindIsExact) {
    // The large values guard against a conversion that cuts bits off: 4294969307 is 2^32 + 2011,
    // and its low 32 bits alone would read as a reboot. 18446744073709553627 is 2^64 + 2011, too
    // big for a 64-bit integer, so the parser keeps it as a floating-point number.
    const KindCase cases[] = {
        {R"({"head":{"message_type":2011}})", CommandKind::reboot},
        {R"({"head":{"message_type":2011.0}})", CommandKind::reboot},
        {R"({"head":{"message_type":2.011e3}})", CommandKind::reboot},
        {R"({"head":{"message_type":5000}})", CommandKind::bind},
        {R"({"head":{"message_type":5000.0}})", CommandKind::bind},
        {R"({"head":{"message_type":2011.5}})", CommandKind::none},
        {R"({"head":{"message_type":2011.999}})", CommandKind::none},
        {R"({"head":{"message_type":2011.0000000001}})", CommandKind::none},
        {R"({"head":{"message_type":4294969307}})", CommandKind::none},   // 2^32 + 2011
        {R"({"head":{"message_type":-4294965285}})", CommandKind::none},  // -2^32 + 2011
        {R"({"head":{"message_type":18446744073709553627}})", CommandKind::none},
        {R"({"head":{"message_type":5000.9}})", CommandKind::none},
        {R"({"head":{"message_type":4999.9999}})", CommandKind::none},
        {R"({"head":{"message_type":1e300}})", CommandKind::none},
        {R"({"head":{"message_type":-1e300}})", CommandKind::none},
        {R"({"head":{"message_type":-2011}})", CommandKind::none},
        {R"({"head":{"message_type":0}})", CommandKind::none},
        {R"({"head":{"message_type":true}})", CommandKind::none},
        {R"({"head":{}})", CommandKind::none},
        {R"({"head":3})", CommandKind::none},
        {R"({"body":{"dev_id":"A","id":"1"}})", CommandKind::none},
        {R"({})", CommandKind::none},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(command_kind(json::parse(c.payload)), c.kind) << c.payload;
    }
}

// A message_type that is neither number nor boolean, or a command that is no object, throws
// instead of counting as no command. The command channel reports such a command with its JSON
// error line, so returning none here would silence that line.
TEST(CommandRules, CommandKindOfAWrongTypeIsAJsonError) {
    const char* cases[] = {
        R"({"head":{"message_type":"2011"}})",
        R"({"head":{"message_type":null}})",
        R"({"head":{"message_type":[2011]}})",
        R"({"head":{"message_type":{"v":2011}}})",
        R"([1,2,3])",
        R"("just a string")",
        R"(42)",
        R"(null)",
    };
    // Parsing happens inside the checked expression too, but a payload that is not JSON would
    // throw parse_error, a different type, and fail the test.
    for (const char* payload : cases) {
        EXPECT_THROW(command_kind(json::parse(payload)), json::type_error) << payload;
    }
}

struct RequestCase {
    const char* payload;
    bool is_request;
};

// Stricter than the command kinds and without exceptions: 3.0 is refused although 2011.0 is a
// reboot, and an array, a bare number or null gives false where command_kind would throw.
TEST(CommandRules, PositionRequestNeedsTheInteger3) {
    // -4294967293 is -2^32 + 3 and 4294967299 is 2^32 + 3; the low 32 bits of both are 3, so
    // comparing after a narrowing conversion would take them for requests.
    const RequestCase cases[] = {
        {R"({"head":{"message_type":3}})", true},
        {R"({"head":{"message_type":3,"x":1},"body":{}})", true},
        {R"({"head":{"message_type":3.0}})", false},
        {R"({"head":{"message_type":"3"}})", false},
        {R"({"head":{"message_type":4}})", false},
        {R"({"head":{"message_type":-4294967293}})", false},  // -2^32 + 3
        {R"({"head":{"message_type":4294967299}})", false},   // 2^32 + 3
        {R"({"head":{"message_type":18446744073709551619}})", false},
        {R"({"head":{"message_type":1e300}})", false},
        {R"({"head":{"message_type":true}})", false},
        {R"({"head":3})", false},
        {R"({"message_type":3})", false},
        {R"({"head":{}})", false},
        {R"([3])", false},
        {R"(3)", false},
        {R"(null)", false},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(is_position_request(json::parse(c.payload)), c.is_request) << c.payload;
    }
}

// The content goes in as read from the file; the other fields are what the check must report about
// it. An identifier can have no problem and still carry a note about its edge or a removed byte
// order mark.
struct DeviceIdCase {
    std::string file_content;
    std::string device_id;
    bool line_end_removed;
    TopicProblem problem;
    // Zero stands for no such character.
    char32_t edge = 0;  // a blank or invisible character at the start or the end
    bool bom_removed = false;
};

// One line end, "\n" or "\r\n", is taken off, and a byte order mark at the start; everything else
// stays. So "gw-17\n\n" keeps one line feed, reported as the edge character, and a lone "\r" is
// not a line end.
TEST(CommandRules, DeviceIdentifier) {
    // Position matters for some characters: U+0085 at the end is an edge character with no
    // problem, inside the name it is a control character. Where a row has a problem, no edge is
    // reported, even if the content starts with a space. Of several problems one is named: the row
    // with both a zero byte and a stray ff expects nul. The length limit counts the 12-byte
    // prefix: 65,523 + 12 = 65,535.
    const DeviceIdCase cases[] = {
        {"gw-17", "gw-17", false, TopicProblem::none},
        {"gw-17\n", "gw-17", true, TopicProblem::none},
        {"gw-17\r\n", "gw-17", true, TopicProblem::none},
        {"设备/7", "设备/7", false, TopicProblem::none},
        {"gw-17\n\n", "gw-17\n", true, TopicProblem::none, U'\n'},  // one line end only
        {"gw-17\r", "gw-17\r", false, TopicProblem::none, U'\r'},
        {"gw 17 ", "gw 17 ", false, TopicProblem::none, U' '},
        {" gw", " gw", false, TopicProblem::none, U' '},
        {"gw 17", "gw 17", false, TopicProblem::none},  // inside, white space is a character
        {"\xEF\xBB\xBFgw-7\n", "gw-7", true, TopicProblem::none, 0, true},
        {"gw-7\xEF\xBB\xBF", "gw-7\xEF\xBB\xBF", false, TopicProblem::none, 0xFEFF},
        {"\u00a0gw-7", "\u00a0gw-7", false, TopicProblem::none, 0xA0},
        {"gw-7\u200b", "gw-7\u200b", false, TopicProblem::none, 0x200B},
        {"gw-7\u3000", "gw-7\u3000", false, TopicProblem::none, 0x3000},
        {"", "", false, TopicProblem::empty},
        {"\n", "", true, TopicProblem::empty},
        {"\r\n", "", true, TopicProblem::empty},
        {"#", "#", false, TopicProblem::wildcard},
        {"gw/+", "gw/+", false, TopicProblem::wildcard},
        {"gw\t1", "gw\t1", false, TopicProblem::control},
        {"gw\x01", "gw\x01", false, TopicProblem::control},
        {"gw\x7f", "gw\x7f", false, TopicProblem::control},
        {"gw\u0085", "gw\u0085", false, TopicProblem::none, 0x85},
        {"g\u0085w", "g\u0085w", false, TopicProblem::control},
        // Not characters at all: no blank to speak of (an overlong space, a stray byte).
        {"\xC0\xA0gw", "\xC0\xA0gw", false, TopicProblem::invalid_utf8},
        {std::string(" 03\0x\xff", 6), std::string(" 03\0x\xff", 6), false, TopicProblem::nul},
        {"gw\uffff", "gw\uffff", false, TopicProblem::noncharacter},
        {std::string("gw\0x", 4), std::string("gw\0x", 4), false, TopicProblem::nul},
        {"\xff\x67\x77\x0a", "\xff\x67\x77", true, TopicProblem::invalid_utf8},
        {"gw\xc3", "gw\xc3", false, TopicProblem::invalid_utf8},
        // The position topic is the longest made of it: "positioning/" is 12 bytes.
        {std::string(65523, 'x'), std::string(65523, 'x'), false, TopicProblem::none},
        {std::string(65524, 'x'), std::string(65524, 'x'), false, TopicProblem::too_long},
    };
    for (const auto& c : cases) {
        const DeviceIdCheck check = check_device_id(c.file_content);
        const std::string shown = quoted_for_log(c.file_content);
        EXPECT_EQ(check.device_id, c.device_id) << shown;
        EXPECT_EQ(check.line_end_removed, c.line_end_removed) << shown;
        EXPECT_EQ(check.problem, c.problem) << shown;
        // Both sides are cast to a plain integer, so a failure prints code points as numbers.
        EXPECT_EQ(static_cast<uint32_t>(check.edge_character), static_cast<uint32_t>(c.edge))
            << shown;
        EXPECT_EQ(check.bom_removed, c.bom_removed) << shown;
    }
}

struct QuoteCase {
    std::string text;
    std::string quoted;
};

TEST(CommandRules, QuotingForTheLogTakesAnyBytes) {
    // The last row shows the cut: 120 of 130 bytes are kept inside the quotes, and the mark with
    // the full byte count follows outside them.
    const QuoteCase cases[] = {
        {"gw", R"("gw")"},
        {"\xff\x67\x77\x0a", "\"\xef\xbf\xbdgw\\n\""},
        {std::string("a\0b", 3), R"("a\u0000b")"},
        {"\"\\", R"("\"\\")"},
        {"设备", "\"设备\""},
        {"a\x7f\u0085\u009f\u00a0", "\"a\\u007f\\u0085\\u009f\u00a0\""},
        {std::string(130, 'x'), "\"" + std::string(120, 'x') + "\"…（共 130 字节）"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(quoted_for_log(c.text), c.quoted);
    }
    // A cut inside a multi-byte character leaves no broken character behind.
    EXPECT_NO_THROW(quoted_for_log(std::string(119, 'x') + "设备"));
}

}  // namespace
