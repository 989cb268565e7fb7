// The tag position store and the ingest of report frames, driven directly.
#include <gtest/gtest.h>

#include <array>
#include <atomic>
#include <thread>
#include <vector>

#include "device_protocol.h"
#include "frames.h"
#include "output_capture.h"
#include "tag_position_store.h"

namespace {

using namespace test_support;

using namespace device_protocol;

class TagPositionStoreTest : public testing::Test {
  protected:
    // Runs once before the first test of the suite. The table is global, so it is filled only if
    // nothing has done so before.
    static void SetUpTestSuite() {
        if (tag_id.empty()) {
            fillTagNumberTable();
        }
    }
    OutputCapture capture_;
};

// Index and value are the same, and slot 0 exists beside the 20 usable tags, so a tag number can
// be used as an index directly.
TEST_F(TagPositionStoreTest, FillsTheTagNumberTable) {
    ASSERT_EQ(tag_id.size(), 21u);
    for (int k = 0; k <= 20; ++k) {
        EXPECT_EQ(tag_id[k], k);
    }
}

// The cases run in order on one global store and depend on it: the refused reports for slot 5
// expect the 300, 200 stored by the first case.
TEST_F(TagPositionStoreTest, StoresOnlyValidReportsForTags1To20) {
    Bytes short_frame = reportFrame(6, 1, 1);
    // One byte less than the 17-byte frame that is still stored below.
    short_frame.resize(16);
    const struct {
        const char* name;
        Bytes frame;
        int slot;
        TagPosition expected;
    } cases[] = {
        {"tag 5 at 300, 200", reportFrame(5, 300, 200), 5, {300, 200}},
        {"X at its maximum", reportFrame(8, 0xFFFF, 7), 8, {65535, 7}},
        {"bytes a translating line would change",
         reportFrame(13, 0x0D0D, 0x0A0D),
         13,
         {3341, 2573}},
        {"tag 20, the last slot", reportFrame(20, 1, 2), 20, {1, 2}},
        {"a 17-byte frame: Y is read from its CRC bytes",
         reportFrame(9, 0x1234, 0, 1, 12),
         9,
         {0x1234, readBigEndian16(reportFrame(9, 0x1234, 0, 1, 12).data(), kYOffset)}},
        {"not valid", reportFrame(5, 1, 1, 0x00), 5, {300, 200}},
        {"tag 0", reportFrame(0, 1, 1), 0, {0, 0}},
        {"tag 21", reportFrame(21, 1, 1), 5, {300, 200}},
        {"tag 255", reportFrame(255, 1, 1), 5, {300, 200}},
        {"16 bytes", short_frame, 6, {0, 0}},
    };
    for (const auto& c : cases) {
        onSerialMessageReceived(c.frame);
        // Tags 21 and 255 have no slot of their own, so slot 5 is read to show that they left a
        // stored position alone.
        const TagPosition stored = readTagPosition(c.slot);
        EXPECT_EQ(stored.x, c.expected.x) << c.name;
        EXPECT_EQ(stored.y, c.expected.y) << c.name;
        // The arrays are read directly as well, so readTagPosition and the storage behind it have
        // to agree.
        EXPECT_EQ(x_local[c.slot], c.expected.x) << c.name;
        EXPECT_EQ(y_local[c.slot], c.expected.y) << c.name;
    }
    EXPECT_EQ(readTagPosition(0).x, 0);
    EXPECT_EQ(readTagPosition(0).y, 0);
}

// With the stream, the handler stores as before and hands exactly the stored reports on.
TEST_F(TagPositionStoreTest, TheHookedHandlerHandsOnExactlyTheStoredReports) {
    // Static, so the hook can reach it without a capture and it still exists if the hook is called
    // after this test. It is emptied first in case the test is repeated in one process.
    static std::vector<std::array<unsigned, 3>> handed;
    handed.clear();
    setStoredReportHook([](unsigned tag, uint16_t x, uint16_t y) {
        handed.push_back({tag, x, y});
    });
    Bytes short_frame = reportFrame(6, 1, 1);
    short_frame.resize(16);
    // Four of the seven must not be handed on: the one marked not valid, tags 0 and 21, and the
    // 16-byte frame. The other three keep their order.
    for (const Bytes& frame : {reportFrame(4, 300, 200), reportFrame(4, 1, 1, 0x00),
                               reportFrame(0, 1, 1), reportFrame(21, 1, 1), short_frame,
                               reportFrame(20, 0xFFFF, 0x0D0A), reportFrame(4, 301, 199)}) {
        onSerialMessageReceivedHooked(frame);
    }
    const std::vector<std::array<unsigned, 3>> expected = {
        {4, 300, 200}, {20, 0xFFFF, 0x0D0A}, {4, 301, 199}};
    EXPECT_EQ(handed, expected);
    EXPECT_EQ(readTagPosition(4).x, 301);
    EXPECT_EQ(readTagPosition(20).y, 0x0D0A);

    // The hook is still set here. The position changes but the list does not grow, so handing on
    // belongs to the hooked handler alone.
    onSerialMessageReceived(reportFrame(4, 5, 5));  // the handler without the stream
    EXPECT_EQ(handed.size(), 3u);
    EXPECT_EQ(readTagPosition(4).x, 5);
}

// One writer stores reports whose X equals Y while a reader keeps reading the slot: every pair
// it reads comes from one report.
TEST_F(TagPositionStoreTest, ReadsXAndYOfOneReport) {
    constexpr int kSlot = 17;
    std::vector<Bytes> frames;
    // The largest value is 511 * 127 = 64897, which still fits in 16 bits, so no value wraps round
    // and all 512 differ.
    for (uint16_t v = 0; v < 512; ++v) {
        frames.push_back(
            reportFrame(kSlot, static_cast<uint16_t>(v * 127), static_cast<uint16_t>(v * 127)));
    }
    // Atomic because the reader polls it while the writer runs; it is set after the last of 200 *
    // 512 = 102400 reports.
    std::atomic<bool> done{false};
    std::thread writer([&] {
        for (int round = 0; round < 200; ++round) {
            for (const Bytes& frame : frames) {
                onSerialMessageReceived(frame);
            }
        }
        done = true;
    });
    size_t reads = 0, torn = 0;
    while (!done) {
        const TagPosition p = readTagPosition(kSlot);
        // X and Y are equal in every report, so a pair that differs was put together from two of
        // them.
        torn += p.x != p.y ? 1 : 0;
        ++reads;
    }
    writer.join();
    EXPECT_EQ(torn, 0u) << "of " << reads << " reads";
}

TEST(StorableReport, Rule) {
    // A position of 0, 0 is a valid one; storing depends on the tag, the valid byte and the
    // length, not on the coordinates.
    EXPECT_TRUE(isStorableReport(reportFrame(1, 0, 0)));
    EXPECT_FALSE(isStorableReport(reportFrame(1, 0, 0, 0x02)));
    // Filled with 0x01, so the tag byte and the valid byte would both pass, but the frame is too
    // short.
    EXPECT_FALSE(isStorableReport(Bytes(16, 0x01)));
    EXPECT_FALSE(isStorableReport(reportFrame(0, 0, 0)));
}

}  // namespace
