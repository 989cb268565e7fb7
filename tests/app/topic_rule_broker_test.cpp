// What a real mosquitto refuses as a topic, against the topic check of the command rules: what the
// broker refuses (and so would cost the gateway its connection), the check refuses too.

#include <gtest/gtest.h>

#include <mqtt/async_client.h>

#include <chrono>
#include <future>
#include <iostream>
#include <string>
#include <vector>

#include "command_rules.h"
#include "console_line.h"
#include "mosquitto_broker.h"
#include "test_peer.h"

namespace {

using command_rules::check_topic;
using command_rules::TopicProblem;
using test_support::MosquittoBroker;
using test_support::unique_client_id;

enum class Verdict { accepted, refused };

// Subscribes the filter with a client of its own: accepted when the broker grants it, refused
// when the broker (or the library, before sending) turns it down or drops the connection.
Verdict broker_verdict(const MosquittoBroker& broker, const std::string& filter) {
    mqtt::async_client client(broker.uri(), unique_client_id("probe"),
                              static_cast<mqtt::iclient_persistence*>(nullptr));
    mqtt::connect_options options;
    options.set_clean_session(true);
    client.connect(options)->wait();
    Verdict verdict = Verdict::refused;
    try {
        auto token = client.subscribe(filter, 0);
        if (token->wait_for(std::chrono::seconds(10))) {
            const auto codes = token->get_subscribe_response().get_reason_codes();
            verdict = !codes.empty() && static_cast<int>(codes[0]) < 0x80 ? Verdict::accepted
                                                                          : Verdict::refused;
        }
    } catch (const mqtt::exception&) {
        verdict = Verdict::refused;
    }
    if (verdict == Verdict::accepted) {
        client.disconnect()->wait();
    }
    return verdict;
}

std::string app(const std::string& dev_id) {
    return "app2dev/" + dev_id;
}

TEST(TopicCheckAgainstTheBroker, WhatTheBrokerRefusesTheCheckRefusesToo) {
    MosquittoBroker broker;
    const std::vector<std::string> topics = {
        app("A"),
        app("设备-7"),
        app("\u00a0"),
        app("\ufdcf"),
        app("\ufdf0"),
        app("\ufffd"),
        app("\U0010FFFD"),
        app("+"),
        app("#"),
        app(std::string(65527, 'x')),
        app(std::string(65528, 'x')),
        app("\x01"),
        app("\t"),
        app("\n"),
        app("\x1f"),
        app("\x7f"),
        app("\u0080"),
        app("\u0085"),
        app("\u009f"),
        app("\ufdd0"),
        app("\ufdef"),
        app("\ufffe"),
        app("\uffff"),
        app("\U0001FFFF"),
        app("\U0010FFFF"),
        app("\xff"),
        app("\xc3("),
        app("\xc0\xaf"),
        app("\xed\xa0\x80"),
        app("\xf4\x90\x80\x80"),
    };
    // One probe client per topic, all at once: a refusal costs the probe its connection, which
    // takes a while to be noticed.
    std::vector<std::future<Verdict>> verdicts;
    verdicts.reserve(topics.size());
    for (const auto& topic : topics) {
        verdicts.push_back(std::async(std::launch::async,
                                      [&broker, topic] { return broker_verdict(broker, topic); }));
    }
    for (std::size_t k = 0; k < topics.size(); ++k) {
        const std::string& topic = topics[k];
        const TopicProblem problem = check_topic(topic);
        const Verdict verdict = verdicts[k].get();
        const std::string shown = quoted_for_log(topic, 40);
        std::cout << shown << ": check " << command_rules::describe(problem) << ", broker "
                  << (verdict == Verdict::accepted ? "accepts" : "refuses") << "\n";
        if (problem == TopicProblem::none) {
            EXPECT_EQ(verdict, Verdict::accepted) << shown;
        }
        if (verdict == Verdict::refused) {
            EXPECT_NE(problem, TopicProblem::none) << shown;
        }
    }
}

}  // namespace
