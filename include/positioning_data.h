#pragma once

#include <nlohmann/json.hpp>
#include <string>

using json = nlohmann::json;

// One tag's position as the gateway publishes it.
struct positioningMapData {
    int id;
    int resWidth;
    int resHeight;
    int resX;
    int resY;
    int resZ;
};

// Lets json be constructed from a record; the members come out in key order.
inline void to_json(json& j, const positioningMapData& data) {
    j = json{{"id", data.id},     {"resWidth", data.resWidth}, {"resHeight", data.resHeight},
             {"resX", data.resX}, {"resY", data.resY},         {"resZ", data.resZ}};
}

// The position message: {"body":<record>,"head":{"message_type":1}} as compact JSON text.
inline std::string transfor_json(const positioningMapData& data) {
    json j;
    j["body"] = data;
    j["head"] = json{{"message_type", 1}};
    std::string json_payload = j.dump();
    return json_payload;
}
