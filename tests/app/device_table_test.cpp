/*
 * Checks how deviceTable binds tags to devices: set() takes a tag and a device, and find() turns a
 * device back into its tag, or into the text "empty" when no tag holds it. Each test drives a
 * table of its own through set() calls, then reads it back through find() or through the entries
 * in the table member, which show whether an entry was reused or added. The BindResult from set()
 * tells whether the binding was stored and which device, if any, is left without a tag.
 */
#include <gtest/gtest.h>

#include <string>

#include "device_tag_bind.h"

namespace {

TEST(DeviceTable, EmptyTableFindsNothing) {
    const deviceTable table;
    EXPECT_EQ(table.find("app2dev/A"), "empty");
}

TEST(DeviceTable, TagIdentifiersAreComparedByteForByte) {
    deviceTable table;
    table.set("5", "A");
    table.set("05", "B");
    table.set(" 5", "C");
    ASSERT_EQ(table.table.size(), 3u);
    EXPECT_EQ(table.find("A"), "5");
    EXPECT_EQ(table.find("B"), "05");
    EXPECT_EQ(table.find("C"), " 5");
    EXPECT_EQ(table.set("5", "D").released, "A");  // rebinding "5" leaves "05" alone
    EXPECT_EQ(table.find("B"), "05");
}

TEST(DeviceTable, RebindingATagMovesItInPlace) {
    deviceTable table;
    table.set("3", "A");
    table.set("9", "C");
    table.set("3", "B");
    ASSERT_EQ(table.table.size(), 2u);
    // The entry keeps its index: tag 3 stays in front of tag 9 while its device changes from A to
    // B.
    EXPECT_EQ(table.table[0].tag_id, "3");
    EXPECT_EQ(table.find("A"), "empty");
    EXPECT_EQ(table.find("B"), "3");
}

TEST(DeviceTable, RebindingATagReleasesItsOldDevice) {
    deviceTable table;
    EXPECT_FALSE(table.set("3", "A").released);
    EXPECT_EQ(table.set("3", "B").released, "A");
    // Repeating a binding counts as stored but releases nothing, because B is still held by tag 3.
    const deviceTable::BindResult same = table.set("3", "B");
    EXPECT_TRUE(same.stored);
    EXPECT_FALSE(same.released);
    EXPECT_EQ(table.table.size(), 1u);
}

TEST(DeviceTable, TheLatestBindingOfADeviceWins) {
    deviceTable table;
    table.set("3", "A");
    const deviceTable::BindResult moved = table.set("7", "A");
    EXPECT_TRUE(moved.stored);
    EXPECT_FALSE(moved.released);  // A is still held, by 7 now
    EXPECT_EQ(table.find("A"), "7");
    ASSERT_EQ(table.table.size(), 1u);

    // Tag 7 takes A from tag 3, and lets go of its own B.
    table.set("3", "A");
    table.set("7", "B");
    EXPECT_EQ(table.set("7", "A").released, "B");
    EXPECT_EQ(table.find("A"), "7");
    EXPECT_EQ(table.find("B"), "empty");
    EXPECT_EQ(table.table.size(), 1u);
}

TEST(DeviceTable, EachDeviceAndEachTagHasOneEntryAtMost) {
    deviceTable table;
    const char* const binds[][2] = {{"1", "A"}, {"2", "B"}, {"1", "B"}, {"3", "A"},
                                    {"2", "C"}, {"3", "C"}, {"1", "C"}, {"4", "D"}};
    // The table is checked after every step, so a duplicate that a later bind would remove still
    // fails. For example, 3-C takes C from 2 and frees A, then 1-C takes C from 3 and frees B,
    // which leaves 1-C alone before 4-D is added.
    for (const auto& bind : binds) {
        table.set(bind[0], bind[1]);
        for (size_t i = 0; i < table.table.size(); ++i) {
            for (size_t j = i + 1; j < table.table.size(); ++j) {
                EXPECT_NE(table.table[i].tag_id, table.table[j].tag_id);
                EXPECT_NE(table.table[i].device_id, table.table[j].device_id);
            }
        }
    }
    EXPECT_EQ(table.find("C"), "1");
    EXPECT_EQ(table.find("D"), "4");
    EXPECT_EQ(table.table.size(), 2u);
}

TEST(DeviceTable, FullTableRefusesNewTagsButStillRebinds) {
    deviceTable table;
    // Twenty entries fill the table, so tag 21, which needs a new one, is refused.
    for (int k = 1; k <= 20; ++k) {
        table.set(std::to_string(k), "dev" + std::to_string(k));
    }
    testing::internal::CaptureStderr();
    EXPECT_FALSE(table.set("21", "dev21").stored);
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "设备表已满，无法插入更多数据！\n");
    EXPECT_EQ(table.find("dev21"), "empty");
    EXPECT_EQ(table.table.size(), 20u);

    testing::internal::CaptureStderr();
    table.set("20", "moved");
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
    EXPECT_EQ(table.find("moved"), "20");
    EXPECT_EQ(table.find("dev20"), "empty");

    // A held device moves to a new tag in its entry, also with the table full.
    testing::internal::CaptureStderr();
    EXPECT_TRUE(table.set("0", "dev1").stored);
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
    EXPECT_EQ(table.find("dev1"), "0");
    EXPECT_EQ(table.table.size(), 20u);
}

}  // namespace
