#include "backend/ctl/server_link.hpp"

#include <algorithm>
#include <cmath>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/websocket.hpp>

#include "backend/common/number_text.hpp"

namespace wandrel::ctl {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
namespace websocket = beast::websocket;
using tcp = asio::ip::tcp;
using boost::system::error_code;

Limits limits_of(std::optional<double> timeout_s, Clock::time_point start, bool waits) {
    if (!timeout_s)
        return {DEFAULT_REQUEST_LIMIT,
                waits ? std::optional(start + DEFAULT_WAIT_LIMIT) : std::nullopt};
    const auto limit = std::chrono::milliseconds(std::llround(*timeout_s * 1000));
    return {limit, start + limit};
}

namespace {

// A state carrying a long route or track is far past Beast's default limit.
constexpr std::size_t BODY_LIMIT = 256u << 20;

std::string host_of(unsigned short port) {
    return "127.0.0.1:" + std::to_string(port);
}

std::string seconds_text(Clock::duration d) {
    const double s = std::max(0.0, std::chrono::duration<double>(d).count());
    return fixed_text(s, s == std::round(s) ? 0 : 1) + " s";
}

// The sooner of a request's own limit and the end of the whole run.
Clock::time_point request_end(const Limits& limits) {
    const auto end = Clock::now() + limits.request;
    return limits.whole ? std::min(end, *limits.whole) : end;
}

// The other end closed or reset the connection: the program ended.
bool went_away(const error_code& ec) {
    return ec == asio::error::eof || ec == asio::error::connection_reset ||
           ec == asio::error::connection_aborted || ec == asio::error::broken_pipe ||
           ec == http::error::end_of_stream;
}

std::string gone_text(unsigned short port) {
    return "Wandrel on " + host_of(port) + " went away.";
}

// Runs `io` until the operation just started has finished; each carries its
// own expiry, so this always ends.
void finish(asio::io_context& io) {
    io.restart();
    io.run();
}

void connect(asio::io_context& io, beast::tcp_stream& stream, unsigned short port,
             const std::string& no_answer) {
    error_code ec;
    stream.async_connect({asio::ip::make_address_v4("127.0.0.1"), port},
                         [&](error_code e) { ec = e; });
    finish(io);
    if (ec == asio::error::connection_refused)
        throw NotRunning("nothing listens on " + host_of(port));
    if (ec == beast::error::timeout)
        throw OutOfTime(no_answer);
    if (ec)
        throw std::runtime_error("Could not reach " + host_of(port) + ": " + ec.message());
}

}  // namespace

std::string ServerLink::no_answer_text() const {
    return "Wandrel on " + host_of(port_) + " did not answer within " +
           seconds_text(request_end(limits_) - Clock::now()) + ".";
}

namespace {

Answer exchange(const ServerLink& link, http::verb verb, std::string_view target,
                const std::string* body) {
    const unsigned short port = link.port();
    const std::string no_answer = link.no_answer_text();
    asio::io_context io;
    beast::tcp_stream stream(io);
    stream.expires_at(request_end(link.limits()));
    connect(io, stream, port, no_answer);
    http::request<http::string_body> req{verb, target, 11};
    req.set(http::field::host, host_of(port));
    req.set(http::field::user_agent, "wandrelctl");
    if (body) {
        req.set(http::field::content_type, "application/json");
        req.body() = *body;
    }
    req.keep_alive(false);
    req.prepare_payload();
    const auto check = [&](const error_code& ec) {
        if (ec == beast::error::timeout)
            throw OutOfTime(no_answer);
        if (went_away(ec))
            throw ServerGone(gone_text(port));
        if (ec)
            throw std::runtime_error("The connection to " + host_of(port) +
                                     " failed: " + ec.message());
    };
    error_code ec;
    http::async_write(stream, req, [&](error_code e, std::size_t) { ec = e; });
    finish(io);
    check(ec);
    beast::flat_buffer buffer;
    http::response_parser<http::string_body> parser;
    parser.body_limit(BODY_LIMIT);
    http::async_read(stream, buffer, parser, [&](error_code e, std::size_t) { ec = e; });
    finish(io);
    check(ec);
    return {parser.get().result_int(), std::move(parser.get().body())};
}

}  // namespace

Answer ServerLink::get(std::string_view target) const {
    return exchange(*this, http::verb::get, target, nullptr);
}

Answer ServerLink::post(std::string_view target, const std::string& body) const {
    return exchange(*this, http::verb::post, target, &body);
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
    const std::string no_answer = no_answer_text();
    asio::io_context io;
    websocket::stream<beast::tcp_stream> ws(io);
    ws.next_layer().expires_at(request_end(limits_));
    connect(io, ws.next_layer(), port_, no_answer);
    ws.read_message_max(BODY_LIMIT);
    error_code ec;
    ws.async_handshake(host_of(port_), "/ws", [&](error_code e) { ec = e; });
    finish(io);
    if (ec == beast::error::timeout)
        throw OutOfTime(no_answer);
    if (went_away(ec))
        throw ServerGone(gone_text(port_));
    if (ec)
        throw std::runtime_error("The live channel of " + host_of(port_) +
                                 " refused: " + ec.message());
    // From here the channel's own pings tell a program that stopped
    // answering from one that has nothing to say.
    ws.next_layer().expires_never();
    ws.set_option(websocket::stream_base::timeout{limits_.request, limits_.request, true});
    const auto end_here = [&](WatchEnd why) {
        beast::get_lowest_layer(ws).close();
        finish(io);
        return why;
    };
    for (;;) {
        beast::flat_buffer buffer;
        bool read = false;
        ws.async_read(buffer, [&](error_code e, std::size_t) {
            ec = e;
            read = true;
        });
        io.restart();
        while (!read) {
            io.run_for(LOOK_EVERY);
            if (read)
                break;
            if (stop_asked())
                return end_here(WatchEnd::interrupted);
            if (limits_.whole && Clock::now() >= *limits_.whole)
                return end_here(WatchEnd::out_of_time);
        }
        if (ec == websocket::error::closed)
            return WatchEnd::closed;
        if (ec == beast::error::timeout)
            throw OutOfTime("Wandrel on " + host_of(port_) +
                            " stopped answering: nothing came for " +
                            seconds_text(limits_.request) + ".");
        if (went_away(ec))
            throw ServerGone(gone_text(port_));
        if (ec)
            throw std::runtime_error("The live channel of " + host_of(port_) +
                                     " ended: " + ec.message());
        if (ws.got_text() && !on_message(beast::buffers_to_string(buffer.data())))
            return WatchEnd::finished;
    }
}

}  // namespace wandrel::ctl
