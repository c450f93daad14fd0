#include "backend/server/transport/live_clients.hpp"

#include <vector>

#include "backend/common/log.hpp"
#include "backend/server/transport/ws_session.hpp"

namespace wandrel::server {

namespace {

constexpr logging::Logger http_log{"wandrel.http"};

}  // namespace

// Sessions may outlive the registry, to the end of the loop: what they
// announce then has nobody left to hear it.
LiveClients::~LiveClients() {
    for (WsSession* session : sessions_)
        session->owner_ = nullptr;
}

boost::asio::awaitable<void> LiveClients::enter(WsUpgrade upgrade) {
    ParsedRequest request = std::move(upgrade.request);
    auto session = std::make_shared<WsSession>(*this, std::move(upgrade));
    co_await session->run(std::move(request));
}

void LiveClients::close_all() {
    // Each session ends once its socket is closed; it leaves the registry
    // only then, so the walk goes over a copy.
    for (WsSession* session : std::vector(sessions_.begin(), sessions_.end()))
        session->close();
}

void LiveClients::send(const std::shared_ptr<const std::string>& message) {
    // A client too far behind is closed by its send; it leaves the registry
    // only when it is gone, so the walk goes over a copy.
    for (WsSession* session : std::vector(sessions_.begin(), sessions_.end()))
        if (session->joined())
            session->send(message);
}

void LiveClients::leave(WsSession& session) {
    sessions_.erase(&session);
    if (session.joined())
        count(false);
}

void LiveClients::count(bool joined) {
    if (joined)
        ++joined_;
    else
        --joined_;
    if (count_changed_)
        count_changed_(joined_);
}

void LiveClients::hold(const std::string& message) {
    if (queued_uses_[&message]++ == 0)
        queued_total_ += message.size();
}

void LiveClients::release(const std::string& message) {
    const auto it = queued_uses_.find(&message);
    if (--it->second == 0) {
        queued_total_ -= message.size();
        queued_uses_.erase(it);
    }
}

void LiveClients::keep_to_budget(std::size_t total_limit) {
    while (queued_total_ > total_limit) {
        WsSession* furthest = nullptr;
        for (WsSession* session : sessions_)
            if (!session->closed() &&
                (!furthest || session->queued_bytes() > furthest->queued_bytes()))
                furthest = session;
        if (!furthest || furthest->queued_bytes() == 0)
            return;
        http_log.warning("dropped the live client furthest behind: the queues are full");
        furthest->close();
    }
}

}  // namespace wandrel::server
