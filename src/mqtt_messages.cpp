#include "mqtt_messages.h"

#include <exception>
#include <utility>

namespace {

void add_user_properties(mqtt::properties& properties, const PublishProperties& terms) {
    for (const auto& [name, value] : terms.user) {
        properties.add(mqtt::property(mqtt::property::USER_PROPERTY, name, value));
    }
}

}  // namespace

mqtt::message_ptr publish_message(const std::string& topic, const std::string& payload, int qos,
                                  bool retained, bool version5,
                                  const PublishProperties& properties) {
    mqtt::message_ptr message = mqtt::make_message(topic, payload);
    message->set_qos(qos);  // the library refuses a QoS beyond 2 here
    message->set_retained(retained);
    if (version5 && (properties.expiry.count() > 0 || !properties.user.empty())) {
        mqtt::properties sent;
        if (properties.expiry.count() > 0) {
            sent.add(mqtt::property(mqtt::property::MESSAGE_EXPIRY_INTERVAL,
                                    static_cast<int>(properties.expiry.count())));
        }
        add_user_properties(sent, properties);
        // Moved, not copied: a copy of the library's list and its free cost some 5,000
        // instructions a stream message.
        message->set_properties(std::move(sent));
    }
    return message;
}

mqtt::message_ptr response_message(const std::string& topic, const std::string& payload,
                                   const std::string& correlation_data,
                                   const PublishProperties& extra) {
    mqtt::message_ptr message = mqtt::make_message(topic, payload, 0, false);
    if (!correlation_data.empty() || !extra.user.empty()) {
        mqtt::properties properties;
        if (!correlation_data.empty()) {
            properties.add(mqtt::property(mqtt::property::CORRELATION_DATA, correlation_data));
        }
        add_user_properties(properties, extra);
        message->set_properties(std::move(properties));
    }
    return message;
}

std::optional<ResponseRoute> response_route(const mqtt::message& message) {
    const mqtt::properties& properties = message.get_properties();
    if (!properties.contains(mqtt::property::RESPONSE_TOPIC)) {
        return std::nullopt;
    }
    ResponseRoute route;
    route.topic = mqtt::get<std::string>(properties, mqtt::property::RESPONSE_TOPIC);
    if (properties.contains(mqtt::property::CORRELATION_DATA)) {
        route.correlation_data =
            mqtt::get<std::string>(properties, mqtt::property::CORRELATION_DATA);
    }
    return route;
}

std::vector<std::uint32_t> subscription_identifiers(const mqtt::message& message) {
    std::vector<std::uint32_t> through;
    const mqtt::properties& properties = message.get_properties();
    for (std::size_t k = 0; k < properties.count(mqtt::property::SUBSCRIPTION_IDENTIFIER); ++k) {
        try {
            through.push_back(static_cast<std::uint32_t>(
                mqtt::get<int>(properties, mqtt::property::SUBSCRIPTION_IDENTIFIER, k)));
        } catch (const std::exception&) {
        }
    }
    return through;
}

mqtt::properties subscription_properties(std::uint32_t id) {
    mqtt::properties properties;
    if (id != 0) {
        properties.add(
            mqtt::property(mqtt::property::SUBSCRIPTION_IDENTIFIER, static_cast<int32_t>(id)));
    }
    return properties;
}

mqtt::properties connect_properties(std::uint32_t largest) {
    mqtt::properties properties;
    if (largest != 0) {
        properties.add(
            mqtt::property(mqtt::property::MAXIMUM_PACKET_SIZE, static_cast<int32_t>(largest)));
    }
    return properties;
}

ConnackTerms connack_terms(const mqtt::properties& properties) {
    ConnackTerms terms;
    try {
        if (properties.contains(mqtt::property::MAXIMUM_PACKET_SIZE)) {
            terms.maximum_packet =
                mqtt::get<std::uint32_t>(properties, mqtt::property::MAXIMUM_PACKET_SIZE);
        }
    } catch (const std::exception&) {
        terms.maximum_packet = 0;  // the protocol's own limit
    }
    // Available unless the CONNACK says otherwise.
    try {
        terms.identifiers =
            !properties.contains(mqtt::property::SUBSCRIPTION_IDENTIFIERS_AVAILABLE) ||
            mqtt::get<uint8_t>(properties, mqtt::property::SUBSCRIPTION_IDENTIFIERS_AVAILABLE) != 0;
    } catch (const std::exception&) {
        terms.identifiers = false;
    }
    return terms;
}

mqtt::connect_options connect_options_for(const ConnectTerms& terms) {
    mqtt::connect_options options;
    // One version and nothing else. With the default (0) the library answers every lost
    // connection with a connection of its own in MQTT 3.1, and a reconnection of the gateway's
    // rebuilds the library's server list under it: the receive thread then reads a freed list
    // (Paho C 1.3.12; upstream's b585c1f, in 1.3.13, falls back only when the first attempt
    // failed). The fallback from 5 to 3.1.1 is the gateway's, with a fresh client.
    options.set_mqtt_version(terms.version);
    options.set_keep_alive_interval(static_cast<int>(terms.keep_alive.count()));
    if (terms.version == MQTTVERSION_5) {
        options.set_clean_start(true);
        // The broker sends nothing larger: a message beyond the bound never reaches memory.
        options.set_properties(connect_properties(terms.largest_message));
    } else {
        options.set_clean_session(true);
    }
    // The gateway reconnects itself: the library's own reconnections would retry silently.
    options.set_automatic_reconnect(false);
    options.set_connect_timeout(terms.timeout);
    options.set_servers(std::make_shared<mqtt::string_collection>(std::vector{terms.server_uri}));
    if (terms.last_will) {
        options.set_will_message(terms.last_will);
    }
    if (!terms.username.empty()) {
        options.set_user_name(terms.username);
        options.set_password(terms.password);
    }
    if (terms.tls) {
        mqtt::ssl_options ssl;
        ssl.set_trust_store(terms.tls->ca_file);
        ssl.set_enable_server_cert_auth(true);
        ssl.set_verify(true);  // the certificate must name the host connected to
        if (!terms.tls->cert_file.empty()) {
            ssl.set_key_store(terms.tls->cert_file);
        }
        if (!terms.tls->key_file.empty()) {
            ssl.set_private_key(terms.tls->key_file);
        }
        // No set_error_handler: the library keeps a pointer to a copy of these options that
        // is gone once connect() returns, and calls the handler through it later.
        options.set_ssl(ssl);
    }
    return options;
}

namespace {

// Set by the dispatch for the callbacks it calls on the library's thread.
thread_local const mqtt::message* t_delivering = nullptr;

}  // namespace

DeliveryScope::DeliveryScope(const mqtt::message& message, SteadyMark& running,
                             SteadyMark::Clock::time_point since)
    : running_(running) {
    t_delivering = &message;
    running_.set(since);
}

DeliveryScope::~DeliveryScope() {
    running_.clear();
    t_delivering = nullptr;
}

bool delivering_retained() {
    return t_delivering != nullptr && t_delivering->is_retained();
}

std::optional<ResponseRoute> delivering_response_route() {
    return t_delivering == nullptr ? std::nullopt : response_route(*t_delivering);
}
