#pragma once

#include <functional>
#include <memory>
#include <string_view>

#include "backend/server/transport/live_clients.hpp"

namespace wandrel::testing {

// The live clients of a server under test, whose arrival and messages do
// what the test says instead of the state's work; the registry, the queues
// and their limits are the real ones.
struct LiveScript {
    std::function<void(const std::shared_ptr<server::WsPeer>&)> opened;
    std::function<void(const std::shared_ptr<server::WsPeer>&, std::string_view text)> message;
};

class ScriptedLiveClients final : public server::LiveClients {
  public:
    explicit ScriptedLiveClients(LiveScript script) : script_(std::move(script)) {}

  private:
    void joined(const std::shared_ptr<server::WsPeer>& peer) override;
    void received(const std::shared_ptr<server::WsPeer>& peer, std::string_view text) override;

    LiveScript script_;
};

}  // namespace wandrel::testing
