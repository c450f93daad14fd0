#pragma once

// The server's shared part, for its own sessions only: the acceptor, the one
// registry of connections and live sessions, and the budgets they share.

#include <cstddef>
#include <functional>
#include <memory>
#include <set>
#include <string>
#include <unordered_map>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/beast/core/tcp_stream.hpp>

#include "backend/server/transport/http_server.hpp"
#include "backend/server/transport/request_refusal.hpp"

namespace wandrel::server {

class WsSession;

// What one connection holds of a request or live message it has not
// finished sending, counted towards the budget of all connections.
struct Unfinished {
    std::size_t held = 0;
    bool cut = false;                 // refused for the budget's sake
    std::function<void()> interrupt;  // ends the read under way
};

struct HttpServer::Impl : std::enable_shared_from_this<HttpServer::Impl> {
    Impl(boost::asio::io_context& io_, const Router& router_, WsHandlers ws_,
         HttpServerOptions options_)
        : io(io_),
          acceptor(io_),
          router(router_),
          ws(std::move(ws_)),
          options(std::move(options_)) {}

    boost::asio::io_context& io;
    boost::asio::ip::tcp::acceptor acceptor;
    const Router& router;
    WsHandlers ws;
    HttpServerOptions options;
    unsigned short port = 0;
    // What Host and Origin may say, written once the port is known.
    OwnAddress own;
    bool closing = false;
    boost::asio::steady_timer accept_pause{io};
    // Every open socket, so that close() can end them all.
    std::set<std::shared_ptr<boost::beast::tcp_stream>> connections;
    // The one registry of live WebSocket sessions: a session is in it from
    // the upgrade on and leaves in its destructor; `ws_joined` of them have
    // finished their handshake.
    std::set<WsSession*> ws_sessions;
    std::size_t ws_joined = 0;
    // A session has joined (or, when not, left after joining).
    void count_joined(bool joined) {
        if (joined)
            ++ws_joined;
        else
            --ws_joined;
        if (ws.count_changed)
            ws.count_changed(ws_joined);
    }
    // The messages queued for the sessions, each counted once however many
    // sessions share it.
    std::unordered_map<const std::string*, std::size_t> queued_uses;
    std::size_t queued_total = 0;

    void hold(const std::string& message) {
        if (queued_uses[&message]++ == 0)
            queued_total += message.size();
    }
    void release(const std::string& message) {
        const auto it = queued_uses.find(&message);
        if (--it->second == 0) {
            queued_total -= message.size();
            queued_uses.erase(it);
        }
    }
    void keep_to_budget();
    // Every connection's unfinished input, and all of it together.
    std::set<Unfinished*> unfinished;
    std::size_t unfinished_total = 0;
    // `input` now holds `held` bytes; past the budget the connections
    // holding most are cut until the rest fits.
    void hold_unfinished(Unfinished& input, std::size_t held);
    void forget_unfinished(Unfinished& input) {
        hold_unfinished(input, 0);
        unfinished.erase(&input);
    }

    boost::asio::awaitable<void> accept_loop();
};

}  // namespace wandrel::server
