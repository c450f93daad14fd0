#include "backend/server/transport/http_session.hpp"
#include "backend/server/shared/answers.hpp"

#include <algorithm>
#include <array>
#include <charconv>
#include <optional>
#include <string>

#include <boost/asio/redirect_error.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/websocket.hpp>

#include "backend/common/log.hpp"
#include "backend/server/transport/request_refusal.hpp"
#include "backend/server/transport/static_files.hpp"
#include "backend/server/transport/ws_session.hpp"

namespace wandrel::server {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
namespace websocket = beast::websocket;
using asio::awaitable;
using asio::use_awaitable;
using tcp = asio::ip::tcp;

namespace {

constexpr logging::Logger http_log{"wandrel.http"};

// The page may load its own files, talk to this server, and show map tiles
// from whichever tile service the user sets.
constexpr const char* PAGE_POLICY =
    "default-src 'self'; img-src 'self' data: blob: https: http:; style-src 'self' "
    "'unsafe-inline'; connect-src 'self' ws://127.0.0.1:* ws://localhost:*; frame-ancestors "
    "'none'; base-uri 'none'; form-action 'none'";

// The request line and headers together.
constexpr std::uint32_t HEAD_LIMIT = 8 * 1024;

using Response = http::response<http::string_body>;

// The status line and headers of an answer, written straight into `out`:
// Beast's serializer costs more than the rest of a small answer's way.
void write_head(std::string& out, const ParsedRequest& req, const HttpResponse& res, bool page,
                bool keep_alive) {
    const auto status = static_cast<http::status>(res.status);
    out.clear();
    out += req.version() == 10 ? "HTTP/1.0 " : "HTTP/1.1 ";
    char number[24];
    out.append(number, std::to_chars(number, number + sizeof number, res.status).ptr);
    out += ' ';
    const auto reason = http::obsolete_reason(status);
    out.append(reason.data(), reason.size());
    out += "\r\nContent-Type: ";
    out += res.content_type;
    out += "\r\nX-Content-Type-Options: nosniff\r\n";
    if (req.target().starts_with("/api"))
        out += "Cache-Control: no-store\r\n";
    if (page) {
        out += "Content-Security-Policy: ";
        out += PAGE_POLICY;
        out += "\r\nX-Frame-Options: DENY\r\n";
    }
    // HTTP/1.1 keeps the connection unless told; HTTP/1.0 closes it unless told.
    if (req.version() == 10 && keep_alive)
        out += "Connection: keep-alive\r\n";
    else if (req.version() != 10 && !keep_alive)
        out += "Connection: close\r\n";
    out += "Content-Length: ";
    out.append(number, std::to_chars(number, number + sizeof number, res.body.size()).ptr);
    out += "\r\n\r\n";
}

// Everything but the application's own handlers: a file, an error, or the
// handler to await, which serve_http() awaits itself (a coroutine frame less
// for every request).
const Handler* route(const HttpServer::Impl& server, ParsedRequest& req, HttpRequest& request,
                     HttpResponse& out, bool& page) {
    const std::string_view target = req.target();
    const std::size_t q = target.find('?');
    request.method = req.method() == http::verb::head ? "GET" : req.method_string();
    request.path = target.substr(0, q);
    if (q != std::string_view::npos)
        request.query = target.substr(q + 1);

    if (is_page_path(request.path)) {
        const std::string& root = server.options.static_root;
        const auto file = request.path == "/" ? resolve_static(root, "index.html")
                                              : resolve_static(root, request.path.substr(8));
        if (!file) {
            out = detail_reply("Not Found", 404);
            return nullptr;
        }
        std::optional<std::string> content = read_static(*file);
        if (!content) {
            // An empty page would pass for the real one.
            out = detail_reply("Service Unavailable", 503);
            return nullptr;
        }
        page = true;
        out = HttpResponse{200, std::string(content_type_for(*file)), std::move(*content)};
        return nullptr;
    }

    request.body = std::move(req.body());
    const Router::Match m = server.router.match(request.method, request.path, request.params);
    if (!m.handler)
        out = detail_reply(m.path_known ? "Method Not Allowed" : "Not Found",
                           m.path_known ? 405 : 404);
    return m.handler;
}

// Answers a request that is not read to its end, then closes.
awaitable<void> refuse(const HttpServer::Impl& server, beast::tcp_stream& stream,
                       beast::flat_buffer& buffer, const HttpResponse& answer) {
    Response res{static_cast<http::status>(answer.status), 11};
    res.set(http::field::content_type, answer.content_type);
    res.set(http::field::connection, "close");
    res.body() = answer.body;
    res.prepare_payload();
    boost::system::error_code ec;
    stream.expires_after(server.options.io_limit);
    co_await http::async_write(stream, res, asio::redirect_error(use_awaitable, ec));
    if (ec)
        co_return;
    // What the client still sends is read for a moment and dropped: closing
    // with it unread would reset the connection, and the answer with it.
    stream.socket().shutdown(tcp::socket::shutdown_send, ec);
    stream.expires_after(
        std::min<std::chrono::milliseconds>(server.options.io_limit, std::chrono::seconds(1)));
    for (std::size_t dropped = 0; !ec && dropped < 1024 * 1024;) {
        buffer.clear();
        dropped += co_await stream.async_read_some(buffer.prepare(64 * 1024),
                                                   asio::redirect_error(use_awaitable, ec));
    }
}

}  // namespace

awaitable<void> serve_http(std::shared_ptr<HttpServer::Impl> server,
                           std::shared_ptr<beast::tcp_stream> stream) {
    beast::flat_buffer buffer;
    std::string head;  // kept, with its room, from one answer to the next
    Unfinished input;
    input.interrupt = [&socket = stream->socket()] {
        boost::system::error_code ignored;
        socket.cancel(ignored);
    };
    server->input->enter(input);
    struct Leave {
        InputBudget& budget;
        Unfinished& input;
        ~Leave() { budget.leave(input); }
    } leave{*server->input, input};
    for (;;) {
        http::request_parser<http::string_body> parser;
        parser.body_limit(server->options.body_limit);
        parser.header_limit(HEAD_LIMIT);
        boost::system::error_code ec;
        // The whole request, however slowly it comes, within one limit; a
        // piece at a time, so that what it holds counts towards the budget.
        stream->expires_after(server->options.io_limit);
        while (!parser.is_done() && !input.cut) {
            co_await http::async_read_some(*stream, buffer, parser,
                                           asio::redirect_error(use_awaitable, ec));
            if (ec)
                break;
            server->input->hold(input, buffer.size() + parser.get().body().size());
        }
        RequestRead read = RequestRead::whole;
        if (input.cut) {
            // What it held goes now, not once the refusal is written.
            std::string().swap(parser.get().body());
            read = RequestRead::over_budget;
        } else {
            server->input->hold(input, 0);
            if (ec == http::error::body_limit)
                read = RequestRead::body_too_large;
            else if (ec == http::error::header_limit)
                read = RequestRead::head_too_large;
            else if (ec)
                break;
        }
        std::optional<Refusal> refused = refusal(parser.get(), read, server->own);
        if (refused && refused->unread) {
            co_await refuse(*server, *stream, buffer, refused->answer);
            break;
        }
        ParsedRequest req = parser.release();
        stream->expires_never();

        HttpRequest request;
        HttpResponse out;
        bool page = false;
        if (refused) {
            out = std::move(refused->answer);
        } else if (websocket::is_upgrade(req)) {
            server->connections.erase(stream);
            // Named, not a temporary of the co_await: g++ 12 destroys those twice.
            WsUpgrade upgrade{std::move(*stream), std::move(req), server->options, server->input};
            co_await server->live.enter(std::move(upgrade));
            co_return;
        } else if (const Handler* handler = route(*server, req, request, out, page)) {
            std::optional<std::string> failure;
            try {
                out = co_await (*handler)(request);
            } catch (const std::exception& e) {
                failure = e.what();
            }
            if (failure) {
                http_log.error(request.method + " " + request.path + " failed: " + *failure);
                out = detail_reply("Internal Server Error", 500);
            }
        }

        const bool keep = req.keep_alive() && !server->closing;
        write_head(head, req, out, page, keep);
        stream->expires_after(server->options.io_limit);
        std::array<asio::const_buffer, 2> message{asio::buffer(head), asio::buffer(out.body)};
        if (req.method() == http::verb::head)
            message[1] = {};
        co_await asio::async_write(*stream, message, asio::redirect_error(use_awaitable, ec));
        if (ec || !keep)
            break;
    }
    boost::system::error_code ignored;
    stream->socket().shutdown(tcp::socket::shutdown_send, ignored);
    server->connections.erase(stream);
}

}  // namespace wandrel::server
