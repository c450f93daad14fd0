#pragma once

#include <memory>
#include <string>

#include <boost/asio/io_context.hpp>

#include "backend/server/transport/http.hpp"

namespace wandrel::server {

class LiveClients;

// The loopback HTTP and WebSocket front: refuses foreign Host and Origin
// headers, serves the routes, `/` and `/static/...`, and hands each
// connection upgraded on `/ws` to `live`, which must outlive it.
class HttpServer {
  public:
    HttpServer(boost::asio::io_context& io, const Router& router, LiveClients& live,
               HttpServerOptions options);
    ~HttpServer();

    // Binds 127.0.0.1:port (0 picks a free one) and starts accepting.
    // Throws when the port cannot be bound.
    void listen(unsigned short port);
    unsigned short port() const;
    // Stops accepting and closes every open connection, the live ones too.
    void close();

    struct Impl;

  private:
    std::shared_ptr<Impl> impl_;
};

}  // namespace wandrel::server
