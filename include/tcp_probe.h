#pragma once

// Whether anything accepts a TCP connection at the host and port of a broker URI
// ("ssl://host:port", "tcp://[v6]:port"). The MQTT library reports a TLS handshake that failed
// and a port nobody listens on with the same text; this tells the two apart.

#include <chrono>
#include <string>

bool tcp_port_answers(const std::string& server_uri, std::chrono::milliseconds patience);
