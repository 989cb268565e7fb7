#include <gtest/gtest.h>

#include <string>

#include "device_tag_bind.h"

namespace {

TEST(DeviceTable, EmptyTableFindsNothing) {
    const deviceTable table;
    EXPECT_EQ(table.find("app2dev/A"), "empty");
}

TEST(DeviceTable, RebindingATagMovesItInPlace) {
    deviceTable table;
    table.set("3", "A");
    table.set("9", "C");
    table.set("3", "B");
    ASSERT_EQ(table.table.size(), 2u);
    EXPECT_EQ(table.table[0].tag_id, "3");
    EXPECT_EQ(table.find("A"), "empty");
    EXPECT_EQ(table.find("B"), "3");
}

TEST(DeviceTable, SharedDeviceFindsTheEarliestTag) {
    deviceTable table;
    table.set("3", "A");
    table.set("7", "A");
    EXPECT_EQ(table.find("A"), "3");
}

TEST(DeviceTable, TagsAreComparedByteForByte) {
    deviceTable table;
    table.set("5", "A");
    table.set("05", "B");
    EXPECT_EQ(table.table.size(), 2u);
    EXPECT_EQ(table.find("A"), "5");
    EXPECT_EQ(table.find("B"), "05");
}

TEST(DeviceTable, FullTableRefusesNewTagsButStillRebinds) {
    deviceTable table;
    for (int k = 1; k <= 20; ++k) {
        table.set(std::to_string(k), "dev" + std::to_string(k));
    }
    testing::internal::CaptureStderr();
    table.set("21", "dev21");
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "设备表已满，无法插入更多数据！\n");
    EXPECT_EQ(table.find("dev21"), "empty");
    EXPECT_EQ(table.table.size(), 20u);

    testing::internal::CaptureStderr();
    table.set("20", "moved");
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
    EXPECT_EQ(table.find("moved"), "20");
    EXPECT_EQ(table.find("dev20"), "empty");
}

}  // namespace
