#pragma once

#include <cstddef>
#include <functional>
#include <memory>
#include <set>
#include <string>
#include <string_view>
#include <unordered_map>

#include <boost/asio/awaitable.hpp>

#include "backend/server/transport/http.hpp"

namespace wandrel::server {

class WsSession;
struct WsUpgrade;

// Who is on the live channel and what their queues hold together: the one
// registry of live sessions, private to it. The transport hands it each
// connection that asks to become a live client; a session is in it from its
// making to its destructor. What a client's arrival and messages mean
// belongs to the class that derives from it: the live channel, or a test's.
class LiveClients {
  public:
    LiveClients() = default;
    virtual ~LiveClients();
    LiveClients(const LiveClients&) = delete;
    LiveClients& operator=(const LiveClients&) = delete;

    // A connection upgraded by the transport: the handshake, then its
    // messages until it ends.
    boost::asio::awaitable<void> enter(WsUpgrade upgrade);
    // Ends every session, those still in their handshake too.
    void close_all();
    // The clients that have finished their handshake.
    std::size_t client_count() const { return joined_; }
    // Told the number of joined clients each time it changes (on the loop).
    void on_count_changed(std::function<void(std::size_t)> observer) {
        count_changed_ = std::move(observer);
    }

  protected:
    // Queues one message for each joined client.
    void send(const std::shared_ptr<const std::string>& message);
    // A client has finished its handshake.
    virtual void joined(const std::shared_ptr<WsPeer>& peer) = 0;
    // A client sent a text message.
    virtual void received(const std::shared_ptr<WsPeer>& peer, std::string_view text) = 0;

  private:
    friend class WsSession;
    void join(WsSession& session) { sessions_.insert(&session); }
    void leave(WsSession& session);
    // A session has finished its handshake (or, when not, left after it).
    void count(bool joined);
    // The messages queued for the sessions, each counted once however many
    // sessions share it.
    void hold(const std::string& message);
    void release(const std::string& message);
    // Past `total_limit`, the sessions furthest behind go until the rest fits.
    void keep_to_budget(std::size_t total_limit);

    std::set<WsSession*> sessions_;
    std::size_t joined_ = 0;
    std::unordered_map<const std::string*, std::size_t> queued_uses_;
    std::size_t queued_total_ = 0;
    std::function<void(std::size_t)> count_changed_;
};

}  // namespace wandrel::server
