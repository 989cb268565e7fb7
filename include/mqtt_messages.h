#pragma once

// The gateway's terms in the MQTT library's shapes and back: the messages it publishes with
// their properties, what it reads from a message that arrives (its Response Topic, the
// subscriptions it came through) and from a CONNACK (the broker's Maximum Packet Size, whether
// subscription identifiers are available). No connection: a test builds and reads them alone.

#include <mqtt/connect_options.h>
#include <mqtt/message.h>
#include <mqtt/properties.h>

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "broker_address.h"
#include "publish_terms.h"
#include "steady_mark.h"

// A message to publish; the properties go only on MQTT 5 (`version5`).
mqtt::message_ptr publish_message(const std::string& topic, const std::string& payload, int qos,
                                  bool retained, bool version5,
                                  const PublishProperties& properties);
// An answer on a Response Topic: QoS 0, not retained, with the Correlation Data (none when
// empty) and the User Properties of `extra`.
mqtt::message_ptr response_message(const std::string& topic, const std::string& payload,
                                   const std::string& correlation_data,
                                   const PublishProperties& extra);

// The Response Topic and Correlation Data of a message, if it names a Response Topic.
std::optional<ResponseRoute> response_route(const mqtt::message& message);
// The identifiers of the subscriptions a copy of a message came through (MQTT 5; none on
// 3.1.1, or when the broker names none).
std::vector<std::uint32_t> subscription_identifiers(const mqtt::message& message);
// While a message callback runs on the library's thread: the message it was handed, which
// delivering_retained() and delivering_response_route() read, and since when it runs (`running`,
// the callback path's liveness).
class DeliveryScope {
  public:
    DeliveryScope(const mqtt::message& message, SteadyMark& running,
                  SteadyMark::Clock::time_point since);
    ~DeliveryScope();
    DeliveryScope(const DeliveryScope&) = delete;
    DeliveryScope& operator=(const DeliveryScope&) = delete;

  private:
    SteadyMark& running_;
};
// The properties of a SUBSCRIBE with identifier `id`; none when it is 0.
mqtt::properties subscription_properties(std::uint32_t id);
// The properties of an MQTT 5 CONNECT that asks the broker to send nothing larger than
// `largest` bytes (0: no such bound).
mqtt::properties connect_properties(std::uint32_t largest);

// What a CONNACK's properties (MQTT 5) let the gateway do.
struct ConnackTerms {
    std::uint32_t maximum_packet = 0;  // the broker's Maximum Packet Size; 0: none given
    bool identifiers = true;           // subscription identifiers available
};
// Unreadable properties give no bound and no identifiers (the dispatch of 3.1.1 always works).
ConnackTerms connack_terms(const mqtt::properties& properties);

// What every connection attempt to one server asks for.
struct ConnectTerms {
    std::string server_uri;
    int version = 0;  // 5 or 4 (3.1.1), and nothing else
    std::chrono::seconds keep_alive{60};
    std::chrono::seconds timeout{30};
    std::uint32_t largest_message = 0;  // the Maximum Packet Size asked of the broker (MQTT 5)
    mqtt::const_message_ptr last_will;  // none: no will
    std::string username;               // empty: no login
    std::string password;
    std::optional<TlsFiles> tls;  // verified against its CA, with the host name
};
// The library's options for one attempt: a clean session, no reconnection of the library's.
mqtt::connect_options connect_options_for(const ConnectTerms& terms);
