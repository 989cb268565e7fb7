#pragma once

// Whether anything accepts a TCP connection at the host and port of a broker, whatever its
// scheme. The MQTT library reports a TLS handshake that failed and a port nobody listens on with
// the same text; this tells the two apart.

#include <chrono>
#include <string>

#include "broker_address.h"

bool tcp_port_answers(const BrokerAddress& server, std::chrono::milliseconds patience);

// Whether the process behind the port reacts, within `patience` in all: a fresh connection
// sends two bytes (an MQTT PINGREQ, which no server takes as a first packet) and any answer
// counts, bytes or a close. A stopped broker still has its connections accepted by the system
// but never reacts; one that runs does at once. So a connection of the gateway's that waits
// while a fresh one gets its answer is stalled on its own (a network cut that healed while it
// backed off), not waiting on the broker.
bool port_responds(const BrokerAddress& server, std::chrono::milliseconds patience);

// Whether one of this process's own TCP connections to `server` is backing off a retransmission
// (the kernel's TCP_INFO: an RTO backoff): what it sent during a network cut is still
// unacknowledged, and what it sends now waits behind it for the next retransmission, up to a minute
// after the cut healed, while what the broker sends still comes in. Looks at the process's
// descriptors.
bool own_connection_retransmitting(const BrokerAddress& server);

// Why nothing could be tried at the broker before any packet was sent, in words: the host
// name does not resolve (the resolver's reason), or the process can open no socket (the system's
// reason, e.g. all descriptors in use). Empty when neither is the case. The library reports
// these like a broker that is away.
std::string connection_setup_failure(const BrokerAddress& server);
