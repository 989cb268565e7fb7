// The bounds on what arrives: the size bound of incoming messages and the count behind the
// rate-limited lines about dropped ones.

#include "message_bound.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <string>

#include "output_capture.h"

namespace {

using namespace std::chrono_literals;
using ::testing::ElementsAre;
using ::testing::HasSubstr;

TEST(DropCount, OneLineNowThenTheRestCountedEveryInterval) {
    DropCount count(10s);
    const auto t0 = DropCount::Clock::now();
    uint64_t dropped = 0;
    EXPECT_TRUE(count.add(t0, dropped));
    EXPECT_EQ(dropped, 1u);
    for (int k = 0; k < 1000; ++k) {
        EXPECT_FALSE(count.add(t0 + 1s, dropped));
    }
    EXPECT_EQ(count.due(t0 + 9s), 0u);      // not yet
    EXPECT_EQ(count.due(t0 + 10s), 1000u);  // the flood in one number
    EXPECT_EQ(count.due(t0 + 30s), 0u);     // nothing since
    EXPECT_TRUE(count.add(t0 + 31s, dropped));
    EXPECT_EQ(dropped, 1u);
}

TEST(MessageSizeBound, RefusesWhatIsLargerAndSaysSoOnce) {
    test_support::OutputCapture capture;
    MessageSizeBound bound(65536);
    EXPECT_TRUE(bound.admits("ser2dev/gw", 65536));
    EXPECT_FALSE(bound.admits("ser2dev/gw", 65537));
    EXPECT_FALSE(bound.admits("app2dev/" + std::string(100000, 'x'), 200 << 20));
    EXPECT_TRUE(MessageSizeBound(0).admits("any", 1u << 30));
    ASSERT_EQ(capture.err.lines().size(), 1u);
    EXPECT_EQ(capture.err.lines()[0],
              "警告：主题 \"ser2dev/gw\"，65537 字节的消息超过 65536 字节"
              "（GATEWAY_MAX_MESSAGE_BYTES），已丢弃，未解析。");
    bound.reportDue(MessageSizeBound::Clock::now() + 11s);
    ASSERT_EQ(capture.err.lines().size(), 2u);
    EXPECT_THAT(capture.err.lines()[1], HasSubstr("又有 1 条超过 65536 字节"));
    EXPECT_THAT(capture.err.lines()[1], HasSubstr("209715200 字节"));
    EXPECT_LT(capture.err.lines()[1].size(), 400u);  // the long topic is cut
}

}  // namespace
