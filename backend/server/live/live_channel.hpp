#pragma once

#include <functional>
#include <optional>
#include <string>
#include <string_view>

namespace wandrel::server {

// What a client may ask on the live channel.
struct LiveCommands {
    // {"type": "steer", "heading", "active", "speed", "udid"?}
    std::function<void(std::optional<double> heading, bool active, std::optional<double> speed,
                       std::optional<std::string> udid)>
        steer;
    // {"type": "ping"}: the state again.
    std::function<void()> ping;
};

// Reads one message from a client and does what it asks; anything that is
// not a message the channel knows is ignored.
void read_live_message(std::string_view text, const LiveCommands& commands);

// {"type": "store", "changed": member}: the store's `member` changed, and
// pages read the store afresh (it may be too big to send on every change).
std::string store_message(std::string_view member);

}  // namespace wandrel::server
