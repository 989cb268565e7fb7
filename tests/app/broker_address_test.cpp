// The broker's address: the host list read into scheme, host and port once, the URI the client
// is given made of them, and the client's own URI form read back into them (the address given
// to the client's constructor).

#include "broker_address.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <map>
#include <optional>
#include <string>
#include <vector>

namespace {

using ::testing::ElementsAreArray;

// Feeds the reader from a map in place of the environment. A name missing from the map reads as an
// empty string, the same as a setting left empty.
BrokerEndpointsCheck read(const std::map<std::string, std::string>& values) {
    return read_broker_endpoints([&](const char* name) {
        const auto it = values.find(name);
        return it == values.end() ? std::string() : it->second;
    });
}

// A host list and a common port, with the servers expected in the order listed.
struct EndpointCase {
    const char* hosts;
    const char* port;  // GATEWAY_BROKER_PORT, empty when not set
    std::vector<BrokerAddress> servers;
};

TEST(BrokerAddress, TheHostListIsReadIntoSchemeHostAndPort) {
    // A port in the list wins over the common one: with 1999 set, "a:2883, b" gives a 2883 and b
    // 1999, and the space after the comma is dropped. With neither, 1883 is used. Brackets keep an
    // IPv6 address apart from its port and are not part of the host.
    const EndpointCase cases[] = {
        {"localhost", "", {{"tcp", "localhost", 1883}}},
        {"a:2883, b", "1999", {{"tcp", "a", 2883}, {"tcp", "b", 1999}}},
        {"[::1],[fe80::1]:7", "", {{"tcp", "::1", 1883}, {"tcp", "fe80::1", 7}}},
        {"10.0.0.5:65535", "", {{"tcp", "10.0.0.5", 65535}}},
    };
    for (const EndpointCase& c : cases) {
        SCOPED_TRACE(c.hosts);
        const BrokerEndpointsCheck check =
            read({{"GATEWAY_BROKER_HOST", c.hosts}, {"GATEWAY_BROKER_PORT", c.port}});
        EXPECT_FALSE(check.problem.has_value());
        EXPECT_THAT(check.endpoints.servers, ElementsAreArray(c.servers));
        EXPECT_FALSE(check.endpoints.tls.has_value());
    }
}

TEST(BrokerAddress, AProblemNamesTheSettingAndLeavesNothingHalfRead) {
    // The entry a is valid alone, but port 0 on b voids the whole list. The problem carries the
    // full setting as its value and names the faulty part in its reason.
    const BrokerEndpointsCheck check = read({{"GATEWAY_BROKER_HOST", "a,b:0"}});
    // Fatal on failure, because the lines below dereference the problem.
    ASSERT_TRUE(check.problem.has_value());
    EXPECT_STREQ(check.problem->setting, "GATEWAY_BROKER_HOST");
    EXPECT_EQ(check.problem->value, "a,b:0");
    EXPECT_EQ(check.problem->why, "端口 \"0\" 应为 1 到 65535");
    EXPECT_TRUE(check.endpoints.servers.empty());
}

struct UriCase {
    const char* uri;
    std::optional<BrokerAddress> address;  // empty: not a URI of the client's form
};

TEST(BrokerAddress, TheUriAndItsPartsMakeEachOther) {
    // Unlike the host list, a URI must state its port: there is no default. Scheme and host may
    // not be empty, 0 and 70000 fall outside the port range, and an IPv6 address without brackets
    // is refused because its colons cannot be told from the port's.
    const UriCase cases[] = {
        {"tcp://127.0.0.1:1883", BrokerAddress{"tcp", "127.0.0.1", 1883}},
        {"ssl://broker.example:8883", BrokerAddress{"ssl", "broker.example", 8883}},
        {"ssl://[::1]:8883", BrokerAddress{"ssl", "::1", 8883}},
        {"tcp://[fe80::1]:1", BrokerAddress{"tcp", "fe80::1", 1}},
        {"tcp://127.0.0.1", std::nullopt},
        {"tcp://[::1]", std::nullopt},
        {"tcp://:1883", std::nullopt},
        {"tcp://a:0", std::nullopt},
        {"tcp://a:70000", std::nullopt},
        {"tcp://::1:1883", std::nullopt},
        {"tcp://[]:1883", std::nullopt},
        {"127.0.0.1:1883", std::nullopt},
        {"://a:1883", std::nullopt},
        {"", std::nullopt},
    };
    for (const UriCase& c : cases) {
        SCOPED_TRACE(c.uri);
        EXPECT_EQ(parse_broker_uri(c.uri), c.address);
        // Only accepted URIs can make the way back, which must restore the text exactly, brackets
        // included.
        if (c.address) {
            EXPECT_EQ(c.address->uri(), c.uri);
        }
    }
}

}  // namespace
