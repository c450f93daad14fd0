#pragma once

#include <memory>
#include <string>

#include <boost/asio/io_context.hpp>

#include "backend/server/transport/http.hpp"

namespace wandrel::server {

// The loopback HTTP and WebSocket front: refuses foreign Host and Origin
// headers, serves the routes, `/`, `/static/...` and `/ws`.
class HttpServer {
  public:
    HttpServer(boost::asio::io_context& io, const Router& router, WsHandlers ws,
               HttpServerOptions options);
    ~HttpServer();

    // Binds 127.0.0.1:port (0 picks a free one) and starts accepting.
    // Throws when the port cannot be bound.
    void listen(unsigned short port);
    unsigned short port() const;
    // Stops accepting and closes every open connection.
    void close();
    // The live WebSocket clients: how many, and one message queued for each.
    std::size_t client_count() const;
    void broadcast(const std::shared_ptr<const std::string>& message);

    struct Impl;

  private:
    std::shared_ptr<Impl> impl_;
};

}  // namespace wandrel::server
