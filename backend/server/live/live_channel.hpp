#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include <boost/asio/any_io_executor.hpp>

#include "backend/server/transport/live_clients.hpp"

namespace wandrel::server {

class LiveDocument;
class PhoneSessions;
struct Steer;

// The live channel's one owner: it alone sends on it, the state document
// as it changes and the store's notices, and it reads what clients ask.
// Every change of state goes to every client at once, unless it is the
// state they were sent last.
class LiveChannel final : public LiveClients {
  public:
    LiveChannel(boost::asio::any_io_executor executor, LiveDocument& document,
                PhoneSessions& phones);
    ~LiveChannel() override;

    // Something the document shows changed: the new state goes to every
    // client (unless they were sent exactly this one last, and nothing moves).
    void changed();
    // Something the document shows changed without a message of its own:
    // the document is built anew next time it is asked for.
    void touched();
    // Quiet changes so far: an action notes it before it runs.
    std::uint64_t quiet_changes() const { return quiet_changes_; }
    // An action failed: what it changed quietly (a place taken that the
    // phone never got) goes out now, since no message of its own follows.
    void action_failed(std::uint64_t quiet_changes_before) {
        if (untold_ && quiet_changes_ != quiet_changes_before)
            changed();
    }
    // The store's `member` changed: every client hears of it and reads the
    // store afresh (it may be too big to send on every change).
    void store_changed(std::string_view member);
    // The state to one client, on joining or when it asks.
    void send_to(const std::shared_ptr<WsPeer>& peer);

  private:
    // A new client gets the state at once.
    void joined(const std::shared_ptr<WsPeer>& peer) override { send_to(peer); }
    void received(const std::shared_ptr<WsPeer>& peer, std::string_view text) override;
    std::shared_ptr<const std::string> message();
    void send_changed();

    LiveDocument& document_;
    PhoneSessions& phones_;
    // The body every client was sent last; empty when they may differ.
    std::string sent_body_;
    // A quiet change that no message has carried yet.
    bool untold_ = false;
    std::uint64_t quiet_changes_ = 0;
    // While several phones move, their changes of one beat go out together.
    struct Gathering;
    std::shared_ptr<Gathering> gathering_;
};

// What a client may ask on the live channel.
struct LiveCommands {
    // {"type": "steer", "heading", "active", "speed", "udid"?}
    std::function<void(const Steer&)> steer;
    // {"type": "ping"}: the state again.
    std::function<void()> ping;
};

// Reads one message from a client and does what it asks; anything that is
// not a message the channel knows is ignored.
void read_live_message(std::string_view text, const LiveCommands& commands);

}  // namespace wandrel::server
