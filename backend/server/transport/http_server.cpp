#include "http_server.hpp"

#include <algorithm>
#include <chrono>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "backend/common/log.hpp"
#include "backend/server/transport/http_server_impl.hpp"
#include "backend/server/transport/http_session.hpp"
#include "backend/server/transport/live_clients.hpp"

namespace wandrel::server {

namespace asio = boost::asio;
namespace beast = boost::beast;
using asio::awaitable;
using asio::use_awaitable;
using tcp = asio::ip::tcp;

namespace {

constexpr logging::Logger http_log{"wandrel.http"};

// Out of descriptors or memory: accepting again at once cannot succeed.
bool out_of_resources(const boost::system::error_code& ec) {
    return ec == asio::error::no_descriptors || ec == asio::error::no_buffer_space ||
           ec == asio::error::no_memory || ec == boost::system::errc::too_many_files_open_in_system;
}

}  // namespace

awaitable<void> HttpServer::Impl::accept_loop() {
    auto self = shared_from_this();
    // Out of descriptors, accepting fails at once until some are freed:
    // wait, longer each time, rather than spin. The open connections go on.
    std::chrono::milliseconds pause{0};
    while (!closing) {
        boost::system::error_code ec;
        tcp::socket socket =
            co_await acceptor.async_accept(asio::redirect_error(use_awaitable, ec));
        if (ec) {
            if (closing || ec == asio::error::operation_aborted)
                break;
            if (out_of_resources(ec)) {
                if (pause.count() == 0)
                    http_log.warning("cannot accept connections (" + ec.message() +
                                     "); trying again until it can");
                pause = std::clamp(pause * 2, std::chrono::milliseconds(100),
                                   std::chrono::milliseconds(1000));
                accept_pause.expires_after(pause);
                co_await accept_pause.async_wait(asio::redirect_error(use_awaitable, ec));
            }
            continue;
        }
        if (pause.count() != 0) {
            http_log.info("accepting connections again");
            pause = std::chrono::milliseconds(0);
        }
        socket.set_option(tcp::no_delay(true), ec);
        auto stream = std::make_shared<beast::tcp_stream>(std::move(socket));
        connections.insert(stream);
        asio::co_spawn(io, serve_http(self, stream), asio::detached);
    }
}

HttpServer::HttpServer(asio::io_context& io, const Router& router, LiveClients& live,
                       HttpServerOptions options)
    : impl_(std::make_shared<Impl>(io, router, live, std::move(options))) {}

HttpServer::~HttpServer() = default;

void HttpServer::listen(unsigned short port) {
    const tcp::endpoint at(asio::ip::make_address("127.0.0.1"), port);
    try {
        impl_->acceptor.open(at.protocol());
        impl_->acceptor.set_option(tcp::acceptor::reuse_address(true));
        impl_->acceptor.bind(at);
        impl_->acceptor.listen(asio::socket_base::max_listen_connections);
    } catch (...) {
        // Closed again, so that another port can be tried.
        boost::system::error_code ignored;
        impl_->acceptor.close(ignored);
        throw;
    }
    impl_->port = impl_->acceptor.local_endpoint().port();
    impl_->own = OwnAddress::at_port(impl_->port);
    asio::co_spawn(impl_->io, impl_->accept_loop(), asio::detached);
}

unsigned short HttpServer::port() const {
    return impl_->port;
}

void HttpServer::close() {
    impl_->closing = true;
    boost::system::error_code ignored;
    impl_->acceptor.close(ignored);
    impl_->accept_pause.cancel();
    for (const auto& stream : std::set(impl_->connections)) {
        stream->socket().shutdown(tcp::socket::shutdown_both, ignored);
        stream->socket().close(ignored);
    }
    impl_->live.close_all();
}

}  // namespace wandrel::server
