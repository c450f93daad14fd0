/*
 * Hands a client's arrival and its messages to the script's callbacks; where a callback is empty,
 * nothing happens.
 */
#include "tests/server/fake_live_clients.hpp"

namespace wandrel::testing {

void ScriptedLiveClients::joined(const std::shared_ptr<server::WsPeer>& peer) {
    if (script_.opened)
        script_.opened(peer);
}

void ScriptedLiveClients::received(const std::shared_ptr<server::WsPeer>& peer,
                                   std::string_view text) {
    if (script_.message)
        script_.message(peer, text);
}

}  // namespace wandrel::testing
