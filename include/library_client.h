#pragma once

#include <functional>
#include <memory>
#include <mutex>
#include <string>

namespace mqtt {
class async_client;
class callback;
}  // namespace mqtt

// The MQTT library's client of the moment, made for one MQTT version and replaced before each
// reconnection attempt: the old client goes first, which lets the library's threads end, and the
// new one starts them afresh (only fresh threads look at a new connection at once; afterwards
// they poll their sockets a second at a time). The pointer is copied or swapped under the lock
// alone: a client is made and destroyed outside it, since its destruction takes the library's
// lock, under which a message callback asks for the client.
class LibraryClient {
  public:
    // `lost`: a DISCONNECT of the broker's on MQTT 5, with its words and reason code.
    using BrokerDisconnect = std::function<void(const std::string& cause, int reason_code)>;

    LibraryClient(std::string server_uri, std::string client_id, int max_buffered,
                  mqtt::callback& hooks, BrokerDisconnect lost);
    ~LibraryClient();

    LibraryClient(const LibraryClient&) = delete;
    LibraryClient& operator=(const LibraryClient&) = delete;

    // The client of the moment; empty while it is being replaced. Callers keep the copy for one
    // call only.
    std::shared_ptr<mqtt::async_client> get() const;
    int version() const;
    // The old client goes, then a fresh one for `version` comes.
    void replace(int version);
    // The client goes, once no caller holds it any more; never on a thread of the library's,
    // which its destruction waits for.
    void release();

  private:
    std::shared_ptr<mqtt::async_client> make(int version);

    const std::string server_uri_;
    const std::string client_id_;
    const int max_buffered_;
    mqtt::callback& hooks_;
    const BrokerDisconnect lost_;
    std::shared_ptr<mqtt::async_client> client_;
    mutable std::mutex mutex_;  // guards client_ and version_
    int version_ = 0;
};
