#include "http_server.hpp"

#include <algorithm>
#include <chrono>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "backend/common/log.hpp"
#include "backend/server/transport/http_server_impl.hpp"
#include "backend/server/transport/http_session.hpp"
#include "backend/server/transport/ws_session.hpp"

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

// Past the budget, the sessions furthest behind go until the rest fits.
void HttpServer::Impl::keep_to_budget() {
    while (queued_total > options.ws_total_bytes) {
        WsSession* furthest = nullptr;
        for (WsSession* session : ws_sessions)
            if (!session->closed() &&
                (!furthest || session->queued_bytes() > furthest->queued_bytes()))
                furthest = session;
        if (!furthest || furthest->queued_bytes() == 0)
            return;
        http_log.warning("dropped the live client furthest behind: the queues are full");
        furthest->close();
    }
}

void HttpServer::Impl::hold_unfinished(Unfinished& input, std::size_t held) {
    unfinished_total = unfinished_total - input.held + held;
    input.held = held;
    while (unfinished_total > options.unfinished_total_bytes) {
        Unfinished* largest = nullptr;
        for (Unfinished* each : unfinished)
            if (!largest || each->held > largest->held)
                largest = each;
        if (!largest || largest->held == 0)
            return;
        http_log.warning("refused the largest unfinished request: all of them hold too much");
        unfinished_total -= largest->held;
        largest->held = 0;
        largest->cut = true;
        largest->interrupt();
    }
}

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

HttpServer::HttpServer(asio::io_context& io, const Router& router, WsHandlers ws,
                       HttpServerOptions options)
    : impl_(std::make_shared<Impl>(io, router, std::move(ws), std::move(options))) {}

// Sessions may outlive the server, to the end of the loop: what they
// announce then has nobody left to hear it.
HttpServer::~HttpServer() {
    impl_->ws.count_changed = nullptr;
}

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
    // Those still in their handshake too: each session ends once its socket
    // is closed.
    for (WsSession* session : std::vector(impl_->ws_sessions.begin(), impl_->ws_sessions.end()))
        session->close();
}

std::size_t HttpServer::client_count() const {
    return impl_->ws_joined;
}

void HttpServer::broadcast(const std::shared_ptr<const std::string>& message) {
    // A client too far behind is closed by its send; it leaves the registry
    // only when it is gone, so the walk goes over a copy.
    for (WsSession* session : std::vector(impl_->ws_sessions.begin(), impl_->ws_sessions.end()))
        if (session->joined())
            session->send(message);
}

}  // namespace wandrel::server
