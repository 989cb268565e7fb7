#pragma once

// The shapes of the handlers of arriving messages, without the MQTT client: a handler of JSON
// messages takes the payload parsed; what the client registers for it takes the raw bytes.

#include <nlohmann/json_fwd.hpp>

#include <functional>
#include <string>

using JsonMessageCallback =
    std::function<void(const std::string& topic, const nlohmann::json& payload)>;
using RawMessageCallback =
    std::function<void(const std::string& topic, const std::string& payload)>;

// What a subscription of JSON messages registers: parses the payload and calls `callback` with
// it; a payload that is no JSON, and anything the callback throws, ends as one error line.
RawMessageCallback parsing_json(JsonMessageCallback callback);
