// The examples an application's developer reads in docs/mqtt-interface.md are what the gateway
// sends: each is parsed, its values put through the gateway's own rendering, and the text must
// come out byte for byte as documented.

#include <gtest/gtest.h>

#include <fstream>
#include <nlohmann/json.hpp>
#include <string>
#include <string_view>

#include "positioning_data.h"
#include "tag_stream.h"

namespace {

// The first line of docs/mqtt-interface.md that starts with `start`.
std::string documentedLine(std::string_view start) {
    std::ifstream file(GATEWAY_DOCS_DIR "/mqtt-interface.md");
    for (std::string line; std::getline(file, line);) {
        if (line.starts_with(start)) {
            return line;
        }
    }
    return "";
}

TEST(DocumentedExamples, ThePositionMessageIsWhatTheGatewayRenders) {
    const std::string example = documentedLine(R"({"body":)");
    ASSERT_FALSE(example.empty()) << "no position message example in docs/mqtt-interface.md";
    const nlohmann::json body = nlohmann::json::parse(example).at("body");
    const positioningMapData record{body.at("id").get<int>(),        body.at("resWidth").get<int>(),
                                    body.at("resHeight").get<int>(), body.at("resX").get<int>(),
                                    body.at("resY").get<int>(),      body.at("resZ").get<int>()};
    EXPECT_EQ(transfor_json(record), example);
}

TEST(DocumentedExamples, TheStreamMessageIsWhatTheStreamRenders) {
    const std::string example = documentedLine(R"({"id":)");
    ASSERT_FALSE(example.empty()) << "no stream message example in docs/mqtt-interface.md";
    const nlohmann::json j = nlohmann::json::parse(example);
    TagStreamMessage message;
    message.id = j.at("id").get<int>();
    message.present = j.at("present").get<bool>();
    message.seq = j.at("seq").get<uint64_t>();
    message.ts = j.at("ts").get<int64_t>();
    message.x = j.at("x").get<uint16_t>();
    message.y = j.at("y").get<uint16_t>();
    EXPECT_EQ(tagStreamPayload(message), example);
}

}  // namespace
