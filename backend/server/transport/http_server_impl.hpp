#pragma once

// The server's shared part, for its own sessions only: the acceptor, the
// open connections, and the budget of unfinished input they share.

#include <memory>
#include <set>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/beast/core/tcp_stream.hpp>

#include "backend/server/transport/http_server.hpp"
#include "backend/server/transport/input_budget.hpp"
#include "backend/server/transport/request_refusal.hpp"

namespace wandrel::server {

struct HttpServer::Impl : std::enable_shared_from_this<HttpServer::Impl> {
    Impl(boost::asio::io_context& io_, const Router& router_, LiveClients& live_,
         HttpServerOptions options_)
        : io(io_),
          acceptor(io_),
          router(router_),
          live(live_),
          options(std::move(options_)),
          input(std::make_shared<InputBudget>(options.unfinished_total_bytes)) {}

    boost::asio::io_context& io;
    boost::asio::ip::tcp::acceptor acceptor;
    const Router& router;
    // Where the connections upgraded to live ones go.
    LiveClients& live;
    HttpServerOptions options;
    unsigned short port = 0;
    // What Host and Origin may say, written once the port is known.
    OwnAddress own;
    bool closing = false;
    boost::asio::steady_timer accept_pause{io};
    // Every open socket, so that close() can end them all.
    std::set<std::shared_ptr<boost::beast::tcp_stream>> connections;
    // Shared with the live sessions, which may outlive the server.
    std::shared_ptr<InputBudget> input;

    boost::asio::awaitable<void> accept_loop();
};

}  // namespace wandrel::server
