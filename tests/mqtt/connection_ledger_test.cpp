// The record of the broker connection without a broker or a clock: a loss is reported once, and
// which losses count toward a takeover (a broker restarting, however fast, never does), and the
// pauses of an overloaded broker.

#include "connection_ledger.h"

#include "reconnect_loop.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

using namespace std::chrono_literals;
using Clock = ConnectionLedger::Clock;

// One connection and its end.
struct Connection {
    unsigned failed_passes = 0;  // before it was made (the broker was away)
    Clock::duration lasted = 2s;
    bool listening_after = true;  // the broker's port took a connection right after the loss
    int reason_code = -1;
    bool warn = false;
    bool certain = false;
};

struct LedgerCase {
    const char* name;
    std::vector<Connection> connections;
    bool backing_off;
};

TEST(ConnectionLedger, OnlyTheEvidenceOfATakeoverCounts) {
    const LedgerCase cases[] = {
        {"three short connections on a running broker", {{}, {}, {0, 2s, true, -1, true}}, true},
        {"restarts faster than the first pause",
         {{0, 2s, false}, {0, 2s, false}, {0, 2s, false}, {0, 2s, false}},
         false},
        {"restarts with a failed attempt between",
         {{0, 2s, true}, {1, 2s, true}, {1, 2s, true}, {1, 2s, true}},
         false},
        {"a fast restart breaks the run", {{}, {}, {0, 2s, false}, {}, {}}, false},
        {"the broker says so at once", {{0, 60s, true, 0x8E, true, true}}, true},
        {"a long connection is no takeover", {{}, {}, {0, 10s}}, false},
        {"a connection the gateway dropped itself counts for nothing",
         {{}, {}, {0, 2s, true, -2}},
         false},
    };
    for (const LedgerCase& c : cases) {
        ConnectionLedger ledger;
        Clock::time_point now = Clock::time_point() + 1h;
        int k = 0;
        for (const Connection& connection : c.connections) {
            for (unsigned f = 0; f < connection.failed_passes; ++f) {
                ledger.passStarting();
                ledger.attemptStarting();
                ledger.attemptEnded();
                EXPECT_EQ(ledger.passFailed(), 0);
            }
            ledger.attemptStarting();
            bool first = false;
            EXPECT_TRUE(ledger.markConnected(now, &first)) << c.name << " " << k;
            EXPECT_TRUE(first);
            EXPECT_TRUE(ledger.markConnected(now, &first));  // the library's second notice
            EXPECT_FALSE(first);
            EXPECT_TRUE(ledger.isConnected());
            now += connection.lasted;
            bool asked = false;
            const bool dropped = connection.reason_code == -2;
            const ConnectionLedger::Loss loss =
                ledger.lose(now, dropped ? -1 : connection.reason_code, dropped, [&] {
                    asked = true;
                    return connection.listening_after;
                });
            EXPECT_TRUE(loss.reported) << c.name << " " << k;
            EXPECT_EQ(loss.takeover, connection.warn) << c.name << " " << k;
            EXPECT_EQ(loss.certain, connection.certain) << c.name << " " << k;
            // Asked only where it decides: a short connection made at the first attempt.
            EXPECT_EQ(asked, !dropped && connection.failed_passes == 0 &&
                                 connection.reason_code != 0x8E && connection.lasted < 10s)
                << c.name << " " << k;
            EXPECT_FALSE(ledger.lose(now, -1, false, {}).reported) << "once per connection";
            EXPECT_FALSE(ledger.isConnected());
            ++k;
        }
        EXPECT_EQ(ledger.backingOff(), c.backing_off) << c.name;
    }
}

TEST(ConnectionLedger, ALossBeforeTheConnectionWasSaidAndAnOrderlyEnd) {
    ConnectionLedger ledger;
    const Clock::time_point now = Clock::time_point() + 1h;
    ledger.attemptStarting();
    EXPECT_TRUE(ledger.lose(now, -1, false, [] { return true; }).reported);
    EXPECT_FALSE(ledger.markConnected(now));  // lost already
    ledger.attemptStarting();
    EXPECT_TRUE(ledger.markConnected(now));
    ledger.closed();
    EXPECT_FALSE(ledger.isConnected());
    EXPECT_FALSE(ledger.lose(now, -1, false, {}).reported);  // an orderly end is no loss
}

TEST(ConnectionLedger, TheBrokerOfTheMomentAndAMove) {
    ConnectionLedger ledger;
    EXPECT_FALSE(ledger.connectedTo("tcp://a:1883"));
    EXPECT_FALSE(ledger.connectedTo("tcp://a:1883"));
    EXPECT_TRUE(ledger.connectedTo("tcp://b:1883"));
    EXPECT_EQ(ledger.server(), "tcp://b:1883");
}

TEST(ConnectionLedger, AnOverloadedBrokersPauseComesOnceThenTheUsualPace) {
    ConnectionLedger ledger;
    ledger.passStarting();
    ledger.refusedBusy(0x89);
    EXPECT_EQ(ledger.passFailed(), 0x89);
    ledger.passStarting();
    EXPECT_EQ(ledger.passFailed(), 0);  // of its own pass only
    ledger.pauseForBusy(31s);
    EXPECT_EQ(ledger.nextDelay(0, 0.5), 31s);
    EXPECT_EQ(ledger.nextDelay(0, 0.5), jittered(reconnect_delay(0), 0.5));
}

}  // namespace
