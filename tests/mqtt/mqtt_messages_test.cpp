// The gateway's terms in the MQTT library's shapes, without a connection: the messages it
// publishes, what it reads from one that arrives and from a CONNACK, the options of an attempt,
// and the protocol error the library's trace names.

#include "mqtt_messages.h"

#include <gtest/gtest.h>

#include "library_trace.h"

namespace {

using namespace std::chrono_literals;

// The fifth argument says whether the message goes out over MQTT 5. The same terms give an expiry
// of 30 and one user property when it is true, and no properties at all when it is false. QoS ends
// at 2, so 3 must throw.
TEST(MqttMessages, PropertiesGoOnlyOnMqtt5) {
    const PublishProperties terms{30s, {{"k", "v"}}};
    const mqtt::message_ptr five = publish_message("t", "p", 1, true, true, terms);
    EXPECT_EQ(five->get_qos(), 1);
    EXPECT_TRUE(five->is_retained());
    EXPECT_EQ(mqtt::get<int>(five->get_properties(), mqtt::property::MESSAGE_EXPIRY_INTERVAL), 30);
    EXPECT_EQ(five->get_properties().count(mqtt::property::USER_PROPERTY), 1U);
    EXPECT_TRUE(publish_message("t", "p", 0, false, false, terms)->get_properties().empty());
    EXPECT_THROW(publish_message("t", "p", 3, false, true, {}), mqtt::exception);
}

// An answer carries the correlation data but not the topic it goes to, so response_route finds
// nothing in it until a Response Topic is added by hand. Only then can the data be read back.
TEST(MqttMessages, AnAnswerCarriesTheCorrelationDataAndReadsBackAsItsRoute) {
    // The length 3 is needed: built from the literal alone, the string would end at the zero byte
    // and hold just "c", and the test would no longer cover embedded zeros.
    const std::string data("c\0d", 3);  // any bytes
    mqtt::message_ptr answer = response_message("reply/x", "{}", data, {});
    EXPECT_EQ(answer->get_qos(), 0);
    EXPECT_FALSE(answer->is_retained());
    EXPECT_FALSE(response_route(*answer).has_value());  // it names no Response Topic itself
    mqtt::properties properties = answer->get_properties();
    properties.add(mqtt::property(mqtt::property::RESPONSE_TOPIC, std::string("reply/x")));
    answer->set_properties(properties);
    const std::optional<ResponseRoute> route = response_route(*answer);
    ASSERT_TRUE(route.has_value());
    EXPECT_EQ(route->topic, "reply/x");
    EXPECT_EQ(route->correlation_data, data);
    EXPECT_TRUE(response_message("r", "{}", "", {})->get_properties().empty());
}

// A message that matches several subscriptions can arrive with an identifier for each, so all are
// returned, in the order they were added: 7, then 9. MQTT does not allow 0 as an identifier, so
// subscription_properties(0) adds no property.
TEST(MqttMessages, SubscriptionIdentifiersOfAnArrivingCopy) {
    const mqtt::message_ptr message = mqtt::make_message("t", "p");
    EXPECT_TRUE(subscription_identifiers(*message).empty());
    mqtt::properties properties = subscription_properties(7);
    properties.add(mqtt::property(mqtt::property::SUBSCRIPTION_IDENTIFIER, 9));
    message->set_properties(properties);
    EXPECT_EQ(subscription_identifiers(*message), (std::vector<std::uint32_t>{7, 9}));
    EXPECT_TRUE(subscription_properties(0).empty());
}

// A CONNACK that leaves these out sets no packet limit (0) and does support subscription
// identifiers, so absence must read as true there. In the other direction, connect_properties(0)
// announces nothing, since MQTT forbids a Maximum Packet Size of 0.
TEST(MqttMessages, TheConnackTermsAndTheirDefaults) {
    EXPECT_EQ(connack_terms(mqtt::properties()).maximum_packet, 0U);
    EXPECT_TRUE(connack_terms(mqtt::properties()).identifiers);
    mqtt::properties properties;
    properties.add(mqtt::property(mqtt::property::MAXIMUM_PACKET_SIZE, 70000));
    properties.add(mqtt::property(mqtt::property::SUBSCRIPTION_IDENTIFIERS_AVAILABLE, 0));
    const ConnackTerms terms = connack_terms(properties);
    EXPECT_EQ(terms.maximum_packet, 70000U);
    EXPECT_FALSE(terms.identifiers);
    EXPECT_EQ(mqtt::get<int>(connect_properties(70000), mqtt::property::MAXIMUM_PACKET_SIZE),
              70000);
    EXPECT_TRUE(connect_properties(0).empty());
}

TEST(MqttMessages, TheOptionsOfAnAttempt) {
    ConnectTerms terms{
        "ssl://b:8883", 5, 60s, 7s, 1000, {}, "gw", "secret", TlsFiles{"/ca.pem", "", ""}};
    const mqtt::connect_options five = connect_options_for(terms);
    EXPECT_EQ(five.get_mqtt_version(), 5);
    EXPECT_FALSE(five.get_automatic_reconnect());
    EXPECT_EQ(five.get_connect_timeout(), 7s);
    EXPECT_EQ(five.get_user_name(), "gw");
    EXPECT_EQ(five.get_ssl_options().get_trust_store(), "/ca.pem");
    // 4 is the protocol level of MQTT 3.1.1. The same terms are reused, so only the version and
    // the emptied user name differ from the first attempt.
    terms.version = 4;
    terms.username.clear();
    const mqtt::connect_options older = connect_options_for(terms);
    EXPECT_EQ(older.get_mqtt_version(), 4);
    EXPECT_EQ(older.get_user_name(), "");
}

// The two functions share remembered state, so the order of calls matters. Times are passed in, so
// nothing sleeps: an error 1 s old still counts as the cause, one 3 s old does not. The text
// before "Bad MQTT packet" is cut off.
TEST(LibraryTrace, AProtocolErrorIsTheCauseOfALossThatFollowsIt) {
    const auto now = std::chrono::steady_clock::time_point() + 1h;
    note_library_trace("MQTTAsync_cycle: Bad MQTT packet, type 3", now);
    EXPECT_EQ(take_protocol_error(now + 1s).value_or(""), "Bad MQTT packet, type 3");
    EXPECT_FALSE(take_protocol_error(now + 1s).has_value());  // taken once
    note_library_trace("Bad MQTT packet, type 9", now);
    EXPECT_FALSE(take_protocol_error(now + 3s).has_value());  // too long ago
    // Neither an unrelated line nor a null one may be recorded. The query uses the same instant as
    // both notes, so age cannot be why it comes back empty.
    note_library_trace("some other trouble", now + 10s);
    note_library_trace(nullptr, now + 10s);
    EXPECT_FALSE(take_protocol_error(now + 10s).has_value());
}

}  // namespace
