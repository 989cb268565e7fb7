// The messages written directly against what the JSON library dumps for the same values: the
// stream and health messages as the library built them, and the writer's values one by one
// (integers at their limits, doubles in both notations and at the switch between them, strings
// with every escape).
#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <cstring>
#include <limits>
#include <nlohmann/json.hpp>
#include <random>
#include <string>
#include <vector>

#include "gateway_status.h"
#include "health_report.h"
#include "json_writer.h"
#include "tag_stream.h"

namespace {

using nlohmann::json;
using nlohmann::ordered_json;

// The reference text for a stream message. json sorts its keys, so the order of the statements
// here does not matter. It leaves out filtered_metres, which the test of the metres adds to the
// parsed result itself.
std::string libraryStreamPayload(const TagStreamMessage& m) {
    json object{{"id", m.id}, {"present", m.present}, {"seq", m.seq}, {"ts", m.ts}, {"x", m.x},
                {"y", m.y}};
    if (!m.synced) {
        object["synced"] = false;
    }
    if (m.filtered) {
        // Rounds to tenths, halves away from zero: 1234.5678 becomes 1234.6, and -0.05 becomes
        // -0.1.
        object["xf"] = std::round(m.filtered->first * 10) / 10;
        object["yf"] = std::round(m.filtered->second * 10) / 10;
    }
    return object.dump();
}

TEST(JsonWriter, WritesTheStreamMessageAsTheLibraryDid) {
    constexpr uint64_t kMaxSeq = std::numeric_limits<uint64_t>::max();
    constexpr int64_t kMinTs = std::numeric_limits<int64_t>::min();
    constexpr int64_t kMaxTs = std::numeric_limits<int64_t>::max();
    // Holds both ends of the 64-bit ranges, a negative ts, and coordinates around 255 and at
    // 65535, where a number type chosen too narrow would show.
    const TagStreamMessage cases[] = {
        {1, true, 1, 1'780'000'000'123, 0, 0}, {20, false, 0, 0, 65535, 65535},
        {7, true, kMaxSeq, kMaxTs, 1, 65534},  {3, false, 9'999'999'999, kMinTs, 32768, 10},
        {10, true, 42, -1, 255, 256},
    };
    for (const TagStreamMessage& m : cases) {
        EXPECT_EQ(tagStreamPayload(m), libraryStreamPayload(m)) << libraryStreamPayload(m);
        // The same report taken while the clock was not synchronised, and filtered.
        for (const auto& filtered : {std::pair<double, double>{0.04, 65535.0},
                                     std::pair<double, double>{1234.5678, -0.05}}) {
            // Works on a copy, so the second filtered pair starts again from the plain message.
            // synced goes from false back to true to show that the member disappears from the
            // text.
            TagStreamMessage marked = m;
            marked.synced = false;
            marked.filtered = filtered;
            EXPECT_EQ(tagStreamPayload(marked), libraryStreamPayload(marked))
                << libraryStreamPayload(marked);
            marked.synced = true;
            EXPECT_EQ(tagStreamPayload(marked), libraryStreamPayload(marked));
        }
    }
}

// With a site frame the filtered position in metres goes beside xf and yf, in millimetres as
// the site's xm and ym: the library reads the same numbers back, the keys in its order, and
// the text keeps its three decimals.
TEST(JsonWriter, WritesTheFilteredMetresAsTheLibraryReadsThem) {
    const struct {
        std::pair<double, double> metres;
        // The expected text is kept beside the number because parsing drops trailing zeros: 3.000
        // and 3.0 read back equal.
        const char* xmf;
        const char* ymf;
    } cases[] = {
        {{0, 0}, "0.000", "0.000"},
        {{3, -0.3}, "3.000", "-0.300"},
        {{1.2345678, -1234.5675}, "1.235", "-1234.568"},
        {{-0.0004, 65.5355}, "0.000", "65.536"},
    };
    for (const auto& c : cases) {
        TagStreamMessage m{3, true, 7, 1'780'000'000'000, 120, 45};
        m.filtered = std::pair<double, double>{118.26, 45.04};
        m.filtered_metres = c.metres;
        const std::string payload = tagStreamPayload(m);
        // Starts from the members the reference knows and adds the two in metres below, rounded
        // the same way as the text: -1234.5675 becomes -1234.568.
        json expected = json::parse(libraryStreamPayload(m));
        // No negative zero: a millimetre either side of the origin is the origin (+ 0.0).
        expected["xmf"] = std::round(c.metres.first * 1000) / 1000 + 0.0;
        expected["ymf"] = std::round(c.metres.second * 1000) / 1000 + 0.0;
        const json read = json::parse(payload);
        EXPECT_EQ(read, expected) << payload;
        // The library's key order (sorted), which its dump of the parsed text keeps.
        EXPECT_EQ(read.dump(), expected.dump()) << payload;
        // json sorts keys while parsing, so the comparisons above cannot see the order in which
        // the writer put them. ordered_json keeps the order of the text.
        const ordered_json in_order = ordered_json::parse(payload);
        std::vector<std::string> keys;
        for (const auto& item : in_order.items()) {
            keys.push_back(item.key());
        }
        EXPECT_EQ(keys, (std::vector<std::string>{"id", "present", "seq", "ts", "x", "xf", "xmf",
                                                  "y", "yf", "ymf"}));
        // The character after the number is part of the search, so extra decimals would not match.
        // xmf is followed by another member and ymf closes the object, hence the comma here and
        // the brace below.
        EXPECT_NE(payload.find(std::string("\"xmf\":") + c.xmf + ","), std::string::npos)
            << payload;
        EXPECT_NE(payload.find(std::string("\"ymf\":") + c.ymf + "}"), std::string::npos)
            << payload;
    }
}

TEST(JsonWriter, WritesThousandthsOfAnyValue) {
    // Halves round away from zero, a carry may lengthen the whole part (999.9996 gives 1000.000),
    // a negative zero loses its sign, and values JSON cannot express become null.
    const struct {
        double value;
        const char* text;
    } cases[] = {
        {0, "0.000"},           {-0.0, "0.000"},  {0.0005, "0.001"}, {-0.0015, "-0.002"},
        {999.9996, "1000.000"}, {-42, "-42.000"}, {NAN, "null"},     {INFINITY, "null"},
    };
    for (const auto& c : cases) {
        JsonWriter writer;
        writer.memberThousandths("v", c.value);
        // The writer supplies the outer braces itself: nothing opens the object here, and take()
        // returns it closed.
        EXPECT_EQ(writer.take(), std::string("{\"v\":") + c.text + "}") << c.value;
    }
}

// The reference text for a health message. ordered_json keeps insertion order, so the statements
// below fix the order of keys that healthPayload() must produce. Moving one changes the expected
// text.
std::string libraryHealthPayload(const HealthFacts& facts) {
    const GatewayCounts& c = facts.counts;
    // duration_cast truncates: the 86,400,999 ms of uptime used below become 86400 s, and 1500 ms
    // connected become 1 s.
    const auto seconds = [](std::chrono::milliseconds d) {
        return std::chrono::duration_cast<std::chrono::seconds>(d).count();
    };
    ordered_json message;
    message["version"] = facts.version;
    message["ts"] = facts.wall_ms;
    message["uptime_s"] = seconds(facts.uptime);
    // connected_s is -1 while there is no connection, so the key stays in the message either way.
    message["broker"] = {
        {"connections", c.connections},
        {"losses", c.losses},
        {"connected_s", facts.connected_for ? seconds(*facts.connected_for) : -1},
    };
    // A missing age is written as -1, which keeps it apart from an age of 0, a report that has
    // just arrived. The busy case below uses 0 to hold the writer to that difference.
    message["serial"] = {
        {"state", serialStatusName(facts.serial)},
        {"reports", c.reports},
        {"crc_errors", c.crc_errors},
        {"dropped_bytes", c.dropped_bytes},
        {"reopens", c.reopens},
        {"last_report_age_ms", facts.last_report_age ? facts.last_report_age->count() : -1},
        {"cut_frames", c.cut_frames},
    };
    message["requests"] = {
        {"answered", c.answered}, {"refused", c.refused}, {"oversized", c.oversized}};
    message["tags"] = {{"seen", facts.tags_seen}, {"present", facts.tags_present}};
    message["bindings"] = c.bindings;
    message["rss_kb"] = facts.rss_kb;
    if (facts.clock) {
        message["clock"] = {{"synced", facts.clock->synced}, {"source", facts.clock->source}};
        message["clock_steps"] = facts.clock->steps;
        // The top-level synced member appears just when the clock is not synchronised, as in the
        // stream messages, whereas clock.synced is written in both states.
        if (!facts.clock->synced) {
            message["synced"] = false;
        }
    }
    if (facts.links) {
        // Starting from object() matters when the map is empty: a default-constructed value would
        // dump as null instead of {}.
        ordered_json links = ordered_json::object();
        for (const auto& [tag, figures] : *facts.links) {
            // JSON keys are strings, so the tag number is converted. Members follow the iteration
            // order of the map.
            links[std::to_string(tag)] = {{"rate_hz", figures.rate_hz},
                                          {"gap_max_ms", figures.gap_max_ms},
                                          {"age_ms", figures.age_ms}};
        }
        message["links"] = std::move(links);
    }
    if (facts.filter_rejected) {
        ordered_json rejected = ordered_json::object();
        for (const auto& [tag, count] : *facts.filter_rejected) {
            rejected[std::to_string(tag)] = count;
        }
        message["filter"] = {{"rejected", std::move(rejected)}};
    }
    if (facts.zone_replay) {
        message["zone_replay"] = {{"held", facts.zone_replay->held},
                                  {"dropped", facts.zone_replay->dropped}};
    }
    return message.dump();
}

TEST(JsonWriter, WritesTheHealthAndStatusMessagesAsTheLibraryDid) {
    using std::chrono::milliseconds;
    constexpr uint64_t kMax = std::numeric_limits<uint64_t>::max();
    // The four sets of facts build on each other: defaults with no optional part, then busy
    // figures, then the optional members added, then the same with a synchronised clock and an
    // empty links map.
    HealthFacts fresh;
    HealthFacts busy;
    // A quote, a backslash, a tab and non-ASCII text make the version go through the writer's
    // escaping.
    busy.version = "1.2.0 \"test\" \\ 版本\t";
    busy.wall_ms = 1'780'000'000'123;
    busy.uptime = milliseconds(86'400'999);
    busy.connected_for = milliseconds(1'500);
    busy.serial = SerialStatus::streaming;
    busy.last_report_age = milliseconds(0);
    busy.tags_seen = 20;
    busy.tags_present = 19;
    busy.rss_kb = 9584;
    // Filled by position, so the order of the struct's members matters here. The small distinct
    // numbers make two swapped counters visible, and the two maxima test the full unsigned range.
    busy.counts = GatewayCounts{kMax, 1, 2, 3, 4, 5, 6, 7, 8, kMax};
    HealthFacts unsynced = busy;  // the optional members of a site, the stream and the filter
    unsynced.clock = HealthClock{false, "adjtimex", 3};
    unsynced.links = {{{1, TagLinkFigures{9.98, 120, 35}}, {20, TagLinkFigures{0.1, 65000, 0}}}};
    unsynced.filter_rejected = {{{7, uint64_t{2}}}};
    unsynced.zone_replay = HealthFacts::ZoneReplay{10'000, kMax};
    HealthFacts synced = unsynced;
    synced.clock->synced = true;
    // Leaves the optional set but its map empty, so the message must contain "links":{} and not
    // drop the key.
    synced.links->clear();
    for (const HealthFacts& facts : {fresh, busy, unsynced, synced}) {
        EXPECT_EQ(healthPayload(facts), libraryHealthPayload(facts));
    }
    for (const SerialStatus serial : {SerialStatus::opening, SerialStatus::streaming,
                                      SerialStatus::silent, SerialStatus::lost}) {
        EXPECT_EQ(onlineStatusPayload(serial),
                  json({{"online", true}, {"serial", serialStatusName(serial)}}).dump());
    }
}

// Writes one member with a fresh writer and compares the whole object. Value keeps the caller's
// exact type, so the writer and the library each choose their own handling for that type, and
// callers must pass the width they mean to test.
template <typename Value>
void expectMemberAsLibrary(const Value& value) {
    JsonWriter writer;
    writer.member("v", value);
    EXPECT_EQ(writer.take(), json({{"v", value}}).dump());
}

TEST(JsonWriter, WritesIntegersAtTheirLimitsAsTheLibrary) {
    expectMemberAsLibrary(true);
    expectMemberAsLibrary(false);
    // An 8-bit integer is a character type in C++, and it must still come out as the number 255.
    expectMemberAsLibrary(std::numeric_limits<uint8_t>::max());
    expectMemberAsLibrary(std::numeric_limits<int16_t>::min());
    expectMemberAsLibrary(std::numeric_limits<uint16_t>::max());
    // The minimum has no positive counterpart in 32 bits, so simply negating it would overflow. 9,
    // 10, 99 and 100 sit where the number of digits changes.
    for (const int32_t v : {std::numeric_limits<int32_t>::min(), -1, 0, 9, 10, 99, 100,
                            std::numeric_limits<int32_t>::max()}) {
        expectMemberAsLibrary(v);
    }
    expectMemberAsLibrary(std::numeric_limits<uint32_t>::max());
    for (const int64_t v : {std::numeric_limits<int64_t>::min(), int64_t{-1'780'000'000'123},
                            std::numeric_limits<int64_t>::max()}) {
        expectMemberAsLibrary(v);
    }
    // 10^19 is above the signed 64-bit maximum and would turn negative if it passed through a
    // signed type.
    for (const uint64_t v : {uint64_t{0}, uint64_t{10'000'000'000'000'000'000U},
                             std::numeric_limits<uint64_t>::max()}) {
        expectMemberAsLibrary(v);
    }
}

TEST(JsonWriter, WritesDoublesAsTheLibrary) {
    constexpr double kInf = std::numeric_limits<double>::infinity();
    // Whole values keep a decimal part, as 1.0 does, and nan and the infinities become null.
    // Negative zero keeps its sign here, unlike in memberThousandths(). The powers of ten and
    // their neighbours are there for the change to exponent notation.
    const double table[] = {
        0.0,
        -0.0,
        1.0,
        -1.0,
        0.5,
        0.1,
        1.0 / 3,
        2.0 / 3,
        12.345,
        -3.25,
        100.0,
        0.001,
        0.0001,
        0.00012345,
        0.00001,
        -0.00001,
        1e14,
        1e15,
        123456789012345.0,
        1234567890123456.0,
        1e16,
        1.5e16,
        12345678901234567890.0,
        1e21,
        1e100,
        1e-100,
        1e300,
        -1e308,
        std::numeric_limits<double>::max(),
        std::numeric_limits<double>::min(),
        std::numeric_limits<double>::denorm_min(),
        std::numeric_limits<double>::epsilon(),
        65535.0,
        65535.999,
        6553.5,
        655.35,
        std::nan(""),
        kInf,
        -kInf,
    };
    for (const double v : table) {
        expectMemberAsLibrary(v);
    }
    // Metres to three decimals over a site and beyond, as positions are written.
    for (int mm = -200'000; mm <= 200'000; mm += 37) {
        // The step of 37 shares no factor with 1000, so the run passes through all thousand
        // endings of the three decimals, on both sides of zero.
        expectMemberAsLibrary(static_cast<double>(mm) / 1000.0);
    }
    // Any bit pattern: the shortest digits of the two must agree.
    std::mt19937_64 bits(20270103);
    // The seed is fixed and the standard defines this generator's sequence, so a failing value
    // comes up again on the next run.
    for (int k = 0; k < 20'000; ++k) {
        const uint64_t pattern = bits();
        double v = 0;
        // Copying the bytes is the defined way to read an integer's bits as a double. Some
        // patterns are nan or infinity, for which both sides give null.
        std::memcpy(&v, &pattern, sizeof v);
        expectMemberAsLibrary(v);
    }
}

TEST(JsonWriter, EscapesStringsAsTheLibrary) {
    std::string controls;
    for (char c = 0; c < 0x20; ++c) {
        controls += c;
    }
    // The last entry passes its length, 12, because the constructor would otherwise stop at the
    // NUL inside. The slash, the delete character and the non-ASCII text are expected unescaped.
    const std::string table[] = {
        "",
        "streaming",
        "quote \" backslash \\ slash /",
        controls,
        "\x7F delete stays",
        "网关 版本 1.2.0",
        "\xF0\x9F\x93\x8D pin, \xE2\x82\xAC euro, \xC3\xA9",
        std::string("nul \0 inside", 12),
    };
    for (const std::string& text : table) {
        expectMemberAsLibrary(text);
    }
}

TEST(JsonWriter, ReplacesInvalidUtf8AsTheLibrarysReplacingDumpDoes) {
    // In order: a byte UTF-8 does not use, a sequence cut short, an overlong form, a surrogate, a
    // code point above U+10FFFF, and a stray continuation byte between valid letters.
    const std::string table[] = {"\xFF",    "a\xC3", "\xC0\xAF", "\xED\xA0\x80", "\xF4\x90\x80\x80",
                                 "ok\x80ok"};
    for (const std::string& text : table) {
        // expectMemberAsLibrary() cannot serve here, because the library's default dump throws on
        // invalid UTF-8. The replace handler puts U+FFFD in its place. The failure message dumps
        // with ASCII escapes, so the replacements can be told apart in a log.
        JsonWriter writer;
        writer.member("v", text);
        EXPECT_EQ(writer.take(),
                  json({{"v", text}}).dump(-1, ' ', false, json::error_handler_t::replace))
            << json(text).dump(-1, ' ', true, json::error_handler_t::replace);
    }
}

TEST(JsonWriter, NestsObjectsAndArraysAsTheLibrary) {
    JsonWriter writer;
    // Each call returns the writer, so the chain is one sequence. The empty array and object in
    // the middle check the commas: none inside them, and one before the member that follows.
    writer.member("a", 1)
        .beginObject("clock")
        .member("source", "adjtimex")
        .member("synced", false)
        .endObject()
        .beginArray("empty")
        .endArray()
        .beginObject("none")
        .endObject()
        .member("xm", 12.5)
        .beginArray("zones")
        .element("bay-2")
        .element("dock")
        .endArray()
        .beginArray("numbers")
        .element(3)
        .element(-7)
        .element(0.25)
        .endArray();
    // The keys are not in alphabetical order, so a plain json would sort them and the texts would
    // differ.
    ordered_json expected;
    expected["a"] = 1;
    expected["clock"] = {{"source", "adjtimex"}, {"synced", false}};
    expected["empty"] = ordered_json::array();
    expected["none"] = ordered_json::object();
    expected["xm"] = 12.5;
    // Plain strings in braces become an array. The library makes an object only when each element
    // is itself a pair starting with a string, as for clock above.
    expected["zones"] = {"bay-2", "dock"};
    expected["numbers"] = {3, -7, 0.25};
    EXPECT_EQ(writer.take(), expected.dump());
}

}  // namespace
