/*
 * Turns MQTT 5 reason codes into words and maps refusals onto MQTT 3.1.1 return codes. text()
 * formats the number and asks name() for the words. name() takes the failure range from one table
 * and decides lower codes by packet, since the same low number has a different meaning in each.
 * Nothing here keeps state, so the functions can be called in any order and from several threads
 * at once.
 */
#include "mqtt_reason_code.h"

#include <array>
#include <cstdio>
#include <string>

namespace mqtt_reason {

namespace {

struct Entry {
    int code;
    std::string_view name;
};

// Every code from 0x80 up, where the name is the same in every packet that may carry it.
constexpr std::array<Entry, 35> kFailures{{
    {0x80, "Unspecified error"},
    {0x81, "Malformed Packet"},
    {0x82, "Protocol Error"},
    {0x83, "Implementation specific error"},
    {0x84, "Unsupported Protocol Version"},
    {0x85, "Client Identifier not valid"},
    {0x86, "Bad User Name or Password"},
    {0x87, "Not authorized"},
    {0x88, "Server unavailable"},
    {0x89, "Server busy"},
    {0x8A, "Banned"},
    {0x8B, "Server shutting down"},
    {0x8C, "Bad authentication method"},
    {0x8D, "Keep Alive timeout"},
    {0x8E, "Session taken over"},
    {0x8F, "Topic Filter invalid"},
    {0x90, "Topic Name invalid"},
    {0x91, "Packet Identifier in use"},
    {0x92, "Packet Identifier not found"},
    {0x93, "Receive Maximum exceeded"},
    {0x94, "Topic Alias invalid"},
    {0x95, "Packet too large"},
    {0x96, "Message rate too high"},
    {0x97, "Quota exceeded"},
    {0x98, "Administrative action"},
    {0x99, "Payload format invalid"},
    {0x9A, "Retain not supported"},
    {0x9B, "QoS not supported"},
    {0x9C, "Use another server"},
    {0x9D, "Server moved"},
    {0x9E, "Shared Subscriptions not supported"},
    {0x9F, "Connection rate exceeded"},
    {0xA0, "Maximum connect time"},
    {0xA1, "Subscription Identifiers not supported"},
    {0xA2, "Wildcard Subscriptions not supported"},
}};

}  // namespace

// The view points at string literals, so it stays valid as long as the program runs; an empty view
// means the code has no name in that packet. Code 0x00 shows why the packet matters: "Success" for
// connack, "Granted QoS 0" for suback, "Normal disconnection" for disconnect.
std::string_view name(int code, Packet packet) {
    if (code >= kFirstFailure) {
        for (const Entry& entry : kFailures) {
            if (entry.code == code) {
                return entry.name;
            }
        }
        return {};
    }
    switch (packet) {
        case Packet::connack:
            return code == 0x00 ? "Success" : "";
        case Packet::suback:
            switch (code) {
                case 0x00:
                    return "Granted QoS 0";
                case 0x01:
                    return "Granted QoS 1";
                case 0x02:
                    return "Granted QoS 2";
                default:
                    return {};
            }
        case Packet::disconnect:
            switch (code) {
                case 0x00:
                    return "Normal disconnection";
                case 0x04:
                    return "Disconnect with Will Message";
                default:
                    return {};
            }
    }
    // Reached only by a Packet value that matches no case, because each case returns by itself.
    return {};
}

std::string text(int code, Packet packet) {
    if (code < 0 || code > 0xFF) {
        return std::to_string(code);  // no reason code at all: the value as it is
    }
    // The range check above keeps the number to two hex digits, so "0xFF" and its terminator fit
    // easily. With connack, 0x87 becomes "0x87 Not authorized"; with suback, 0x03 has no name and
    // stays "0x03".
    char hex[8];
    std::snprintf(hex, sizeof hex, "0x%02X", static_cast<unsigned>(code));
    std::string result(hex);
    const std::string_view words = name(code, packet);
    if (!words.empty()) {
        result.push_back(' ');
        result.append(words);
    }
    return result;
}

// A result of 0 means there is no 3.1.1 counterpart. In 3.1.1 itself 0 stands for an accepted
// connection, so a caller must not read it as success. Two codes share 3, so the mapping cannot be
// reversed.
int connack_return_code_311(int reason_code) {
    switch (reason_code) {
        case 0x84:  // Unsupported Protocol Version
            return 1;
        case 0x85:  // Client Identifier not valid
            return 2;
        case 0x88:  // Server unavailable
        case 0x89:  // Server busy
            return 3;
        case 0x86:  // Bad User Name or Password
            return 4;
        case 0x87:  // Not authorized
            return 5;
        default:
            return 0;
    }
}

}  // namespace mqtt_reason
