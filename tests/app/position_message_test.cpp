/*
 * Compares the text transfor_json makes of a position record with literal strings, so member order
 * and spacing count as well as the values. The record's own conversion to JSON is checked apart,
 * without the envelope that adds head and message_type. Both start from the same plain record and
 * share no state.
 */
#include <gtest/gtest.h>

#include <string>

#include "positioning_data.h"

namespace {

struct RenderCase {
    positioningMapData record;
    std::string text;
};

TEST(PositionMessage, RendersCompactEnvelopeWithMembersInKeyOrder) {
    const RenderCase cases[] = {
        {{5, 500, 500, 1234, 567, 0},
         R"({"body":{"id":5,"resHeight":500,"resWidth":500,"resX":1234,"resY":567,"resZ":0},"head":{"message_type":1}})"},
        {{0, 500, 500, 0, 0, 0},
         R"({"body":{"id":0,"resHeight":500,"resWidth":500,"resX":0,"resY":0,"resZ":0},"head":{"message_type":1}})"},
        {{-1, 500, 500, 65535, -1, 0},
         R"({"body":{"id":-1,"resHeight":500,"resWidth":500,"resX":65535,"resY":-1,"resZ":0},"head":{"message_type":1}})"},
        // Width and height land in key order, not in the order of the record's fields.
        {{20, 1, 2, 3, 4, 5},
         R"({"body":{"id":20,"resHeight":2,"resWidth":1,"resX":3,"resY":4,"resZ":5},"head":{"message_type":1}})"},
    };
    for (const RenderCase& c : cases) {
        EXPECT_EQ(transfor_json(c.record), c.text);
    }
    // The two lengths differ by the digits alone: 1234 and 567 take five characters more than 0
    // and 0.
    EXPECT_EQ(transfor_json(cases[0].record).size(), 106u);
    EXPECT_EQ(transfor_json(cases[1].record).size(), 101u);
}

TEST(PositionMessage, RecordConvertsToJsonOfSixIntegers) {
    const json j = positioningMapData{7, 500, 500, 300, 200, 0};
    ASSERT_TRUE(j.is_object());
    EXPECT_EQ(j.size(), 6u);
    for (const auto& [key, value] : j.items()) {
        // A value stored as 300.0 would still equal 300 below, so the type is checked here.
        EXPECT_TRUE(value.is_number_integer()) << key;
    }
    EXPECT_EQ(j.at("resX"), 300);
    EXPECT_EQ(j.at("resY"), 200);
}

}  // namespace
