#include "backend/ctl/server_link.hpp"

#include <boost/asio/connect.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/websocket.hpp>

namespace wandrel::ctl {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using tcp = asio::ip::tcp;

namespace {

// A state carrying a long route or track is far past Beast's default limit.
constexpr std::size_t BODY_LIMIT = 256u << 20;

std::string host_of(unsigned short port) {
    return "127.0.0.1:" + std::to_string(port);
}

void connect(tcp::socket& socket, unsigned short port) {
    boost::system::error_code ec;
    socket.connect({asio::ip::make_address_v4("127.0.0.1"), port}, ec);
    if (ec == asio::error::connection_refused)
        throw NotRunning("nothing listens on " + host_of(port));
    if (ec)
        throw std::runtime_error("Could not reach " + host_of(port) + ": " + ec.message());
}

Answer exchange(unsigned short port, http::verb verb, std::string_view target,
                const std::string* body) {
    asio::io_context io;
    tcp::socket socket(io);
    connect(socket, port);
    http::request<http::string_body> req{verb, target, 11};
    req.set(http::field::host, host_of(port));
    req.set(http::field::user_agent, "wandrelctl");
    if (body) {
        req.set(http::field::content_type, "application/json");
        req.body() = *body;
    }
    req.keep_alive(false);
    req.prepare_payload();
    try {
        http::write(socket, req);
        beast::flat_buffer buffer;
        http::response_parser<http::string_body> parser;
        parser.body_limit(BODY_LIMIT);
        http::read(socket, buffer, parser);
        return {parser.get().result_int(), std::move(parser.get().body())};
    } catch (const boost::system::system_error& e) {
        throw std::runtime_error("The connection to " + host_of(port) + " failed: " + e.what());
    }
}

}  // namespace

Answer ServerLink::get(std::string_view target) const {
    return exchange(port_, http::verb::get, target, nullptr);
}

Answer ServerLink::post(std::string_view target, const std::string& body) const {
    return exchange(port_, http::verb::post, target, &body);
}

void ServerLink::watch(const std::function<void(const std::string&)>& on_message) const {
    watch_until(
        [&](const std::string& message) {
            on_message(message);
            return true;
        },
        [] { return false; });
}

ServerLink::WatchEnd ServerLink::watch_until(
    const std::function<bool(const std::string&)>& on_message,
    const std::function<bool()>& stop_asked) const {
    // How often a wait for the next message looks at `stop_asked`.
    constexpr auto LOOK_EVERY = std::chrono::milliseconds(100);
    asio::io_context io;
    beast::websocket::stream<tcp::socket> ws(io);
    connect(ws.next_layer(), port_);
    ws.read_message_max(BODY_LIMIT);
    try {
        ws.handshake(host_of(port_), "/ws");
    } catch (const boost::system::system_error& e) {
        throw std::runtime_error("The live channel of " + host_of(port_) + " refused: " + e.what());
    }
    for (;;) {
        beast::flat_buffer buffer;
        boost::system::error_code ec;
        bool read = false;
        ws.async_read(buffer, [&](boost::system::error_code e, std::size_t) {
            ec = e;
            read = true;
        });
        while (!read) {
            io.run_for(LOOK_EVERY);
            if (!read && stop_asked()) {
                boost::system::error_code ignored;
                beast::get_lowest_layer(ws).close(ignored);
                io.restart();
                io.run();
                return WatchEnd::interrupted;
            }
        }
        io.restart();
        if (ec == beast::websocket::error::closed)
            return WatchEnd::closed;
        if (ec)
            throw std::runtime_error("The live channel of " + host_of(port_) +
                                     " ended: " + ec.message());
        if (ws.got_text() && !on_message(beast::buffers_to_string(buffer.data())))
            return WatchEnd::finished;
    }
}

}  // namespace wandrel::ctl
