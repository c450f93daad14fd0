#pragma once

#include <memory>

#include <boost/asio/awaitable.hpp>
#include <boost/beast/core/tcp_stream.hpp>

#include "backend/server/transport/http_server_impl.hpp"

namespace wandrel::server {

// One HTTP connection, request after request, until it closes, is refused
// or becomes a live WebSocket session; leaves the server's connections when
// it ends.
boost::asio::awaitable<void> serve_http(std::shared_ptr<HttpServer::Impl> server,
                                        std::shared_ptr<boost::beast::tcp_stream> stream);

}  // namespace wandrel::server
