// The status topic's payloads, the topic rule and the publisher, without a broker.
#include <gtest/gtest.h>

#include <utility>
#include <vector>

#include "gateway_status.h"

namespace {

// Each payload is compared as whole text, so a changed member order or an added space fails here
// even where the JSON would mean the same.
TEST(GatewayStatus, Payloads) {
    const std::pair<SerialStatus, const char*> cases[] = {
        {SerialStatus::opening, R"({"online":true,"serial":"opening"})"},
        {SerialStatus::streaming, R"({"online":true,"serial":"streaming"})"},
        {SerialStatus::silent, R"({"online":true,"serial":"silent"})"},
        {SerialStatus::lost, R"({"online":true,"serial":"lost"})"},
    };
    for (const auto& [status, payload] : cases) {
        EXPECT_EQ(onlineStatusPayload(status), payload);
    }
    EXPECT_EQ(kOfflineStatusPayload, R"({"online":false})");
}

TEST(GatewayStatus, PublisherSendsEachChangeUntilOffline) {
    // Declared before the publisher because the callback holds it by reference and must not
    // outlive it.
    std::vector<std::pair<std::string, std::string>> sent;
    StatusPublisher status("gw/status", [&](const std::string& topic, const std::string& payload) {
        sent.emplace_back(topic, payload);
    });
    // No serial state has been given yet, so this sends the one the publisher starts with,
    // opening.
    status.republish();
    status.serialChanged(SerialStatus::streaming);
    status.republish();
    status.goOffline();
    // Offline is final: neither this change nor the second goOffline reaches the callback, so six
    // calls leave four messages.
    status.serialChanged(SerialStatus::lost);
    status.goOffline();
    const std::vector<std::pair<std::string, std::string>> expected{
        {"gw/status", R"({"online":true,"serial":"opening"})"},
        {"gw/status", R"({"online":true,"serial":"streaming"})"},
        {"gw/status", R"({"online":true,"serial":"streaming"})"},
        {"gw/status", R"({"online":false})"},
    };
    EXPECT_EQ(sent, expected);
}

TEST(GatewayStatus, EmptyTopicPublishesNothing) {
    size_t calls = 0;
    // With an empty topic the callback must stay uncalled on all three paths: republish, change
    // and offline.
    StatusPublisher status("", [&](const std::string&, const std::string&) { ++calls; });
    EXPECT_FALSE(status.enabled());
    status.republish();
    status.serialChanged(SerialStatus::silent);
    status.goOffline();
    EXPECT_EQ(calls, 0u);
}

TEST(StatusTopic, NamedAfterTheDeviceIdentifier) {
    const struct {
        const char* setting;
        const char* topic;
    } cases[] = {
        {"positioning/{id}/status", "positioning/gw-17/status"},
        {"site/a/status", "site/a/status"},
        {"{id}/{id}", "gw-17/gw-17"},
        {"{id}s", "gw-17s"},
        {"", ""},
    };
    // Every placeholder in a setting is replaced, wherever it stands, and a setting without one is
    // taken as it is.
    for (const auto& c : cases) {
        EXPECT_EQ(statusTopicFor(c.setting, "gw-17"), c.topic) << c.setting;
    }
    EXPECT_EQ(statusTopicFor("{id}", "{id}"), "{id}");  // an identifier is not searched again
}

}  // namespace
