// Which SUBACK codes refuse a filter, and the words of the refusal's line, on both versions.

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "subscription_requests.h"

namespace {

TEST(SubackRefusal, RefusesFromTheFailureCodeOn) {
    struct Case {
        bool five;
        int code;
        bool any_failure;
        std::optional<std::string> expected;
    };
    const std::vector<Case> cases = {
        {true, 0x00, false, std::nullopt},
        {true, 0x02, true, std::nullopt},
        {true, 0x80, false, "原因码 0x80 Unspecified error"},
        {true, 0x87, false, "原因码 0x87 Not authorized"},
        {true, 0x8F, true, "原因码 0x8F Topic Filter invalid"},
        {false, 0x01, false, std::nullopt},
        {false, 0x80, false, "返回码 128"},
        {false, 0x80, true, "返回码 128"},
        // A 3.1.1 request that failed without a SUBACK's failure code is no refusal.
        {false, 0x87, false, std::nullopt},
        {false, 0x87, true, "返回码 135"},
        {false, -3, false, std::nullopt},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(suback_refusal(c.five, c.code, c.any_failure), c.expected)
            << c.five << " " << c.code << " " << c.any_failure;
    }
}

}  // namespace
