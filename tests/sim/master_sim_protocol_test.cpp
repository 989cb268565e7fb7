// The simulator as a Modbus RTU slave: what it answers, what it ignores, and how it frames
// requests that arrive split, concatenated or after noise.

#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "sim_harness.h"

namespace sim_test {
namespace {

using SlaveTest = SimulatorTest;

TEST_F(SlaveTest, StartCommandGetsTheStandardWriteResponseFirst) {
    start({"--rate", "100"});
    port_->write(kStartCommand);
    const Bytes received = port_->readBytes(kWriteResponse.size());
    ASSERT_GE(received.size(), kWriteResponse.size());
    EXPECT_EQ(Bytes(received.begin(), received.begin() + 8), kWriteResponse);
    EXPECT_TRUE(sim_->waitForLine("stream: started"));
}

TEST_F(SlaveTest, WriteSingleRegisterIsEchoedAndStartsNothing) {
    start({"--rate", "200"});
    const Bytes probe = probeRequest(7);
    port_->write(probe);
    EXPECT_EQ(port_->readBytes(8), probe);
    EXPECT_TRUE(port_->readFor(std::chrono::milliseconds(150)).empty());
    EXPECT_FALSE(sim_->logged("stream: started"));
}

// A request the slave must not act on: no answer, no stream, one log line saying why.
struct IgnoredCase {
    const char* name;
    Bytes request;
    const char* logged;
};

class IgnoredRequestTest : public SlaveTest, public ::testing::WithParamInterface<IgnoredCase> {};

TEST_P(IgnoredRequestTest, GetsNoAnswerAndStartsNoStream) {
    start({"--rate", "200"});
    port_->write(GetParam().request);
    ASSERT_TRUE(sim_->waitForLine(GetParam().logged)) << "no log line with: " << GetParam().logged;
    // The simulator handles requests in order: if the next thing on the line is the answer
    // to a later probe, the ignored request got none.
    const Bytes probe = probeRequest(9);
    port_->write(probe);
    EXPECT_EQ(port_->readBytes(8), probe);
    EXPECT_TRUE(port_->readFor(std::chrono::milliseconds(150)).empty());
    EXPECT_FALSE(sim_->logged("stream: started"));
}

Bytes startWithBadCrc() {
    Bytes bad = kStartCommand;
    bad.back() ^= 0x01;
    return bad;
}

INSTANTIATE_TEST_SUITE_P(
    Requests, IgnoredRequestTest,
    ::testing::Values(
        IgnoredCase{"BadCrc", startWithBadCrc(), "bad CRC"},
        IgnoredCase{"OtherUnit",
                    modbus::withCrc({0x02, 0x10, 0x00, 0x3B, 0x00, 0x01, 0x02, 0x00, 0x04}),
                    "request for unit 2"},
        IgnoredCase{"StartWithoutCrc", Bytes(kStartCommand.begin(), kStartCommand.end() - 2),
                    "incomplete frame"}),
    [](const auto& info) { return std::string(info.param.name); });

// Requests as they may come off a real line; the answers must come in order all the same.
struct FramingCase {
    const char* name;
    std::vector<Bytes> writes;  // written one after the other with a short pause between
    std::vector<Bytes> answers;
};

class RequestFramingTest : public SlaveTest, public ::testing::WithParamInterface<FramingCase> {};

TEST_P(RequestFramingTest, AnswersEveryRequestInOrder) {
    start({"--rate", "20"});
    for (const Bytes& piece : GetParam().writes) {
        port_->write(piece);
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    const size_t wanted = GetParam().answers.size();
    const Bytes received =
        port_->readUntil([&](const Bytes& b) { return scan(b).frames.size() >= wanted; });
    const auto frames = scan(received).frames;
    ASSERT_GE(frames.size(), wanted);
    for (size_t i = 0; i < wanted; ++i) {
        EXPECT_EQ(frames[i], GetParam().answers[i]) << "answer " << i;
    }
}

Bytes concat(std::initializer_list<Bytes> parts) {
    Bytes out;
    for (const auto& p : parts) {
        out.insert(out.end(), p.begin(), p.end());
    }
    return out;
}

INSTANTIATE_TEST_SUITE_P(
    Requests, RequestFramingTest,
    ::testing::Values(
        FramingCase{"SplitInThreeWrites",
                    {Bytes(kStartCommand.begin(), kStartCommand.begin() + 2),
                     Bytes(kStartCommand.begin() + 2, kStartCommand.begin() + 7),
                     Bytes(kStartCommand.begin() + 7, kStartCommand.end())},
                    {kWriteResponse}},
        FramingCase{"TwoInOneWrite",
                    {concat({probeRequest(3), kStartCommand})},
                    {probeRequest(3), kWriteResponse}},
        FramingCase{"AfterNoise", {concat({{0x00, 0xFF, 0x13}, kStartCommand})}, {kWriteResponse}},
        FramingCase{"AfterACorruptedRequest",
                    {concat({startWithBadCrc(), probeRequest(4)})},
                    {probeRequest(4)}},
        FramingCase{"StopBeforeStartAnsweredToo",
                    {kStopCommand, kStartCommand},
                    {kWriteResponse, kWriteResponse}}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(SlaveTest, UnsupportedFunctionGetsIllegalFunctionException) {
    start({});
    // Read coils (0x01) has a fixed length but is not supported by this device.
    port_->write(modbus::withCrc({0x01, 0x01, 0x00, 0x00, 0x00, 0x08}));
    EXPECT_EQ(port_->readBytes(5), modbus::withCrc({0x01, 0x81, 0x01}));
}

}  // namespace
}  // namespace sim_test
