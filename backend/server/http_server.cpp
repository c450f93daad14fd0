#include "http_server.hpp"

#include <array>
#include <charconv>
#include <deque>
#include <fstream>
#include <optional>
#include <set>
#include <sstream>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/websocket.hpp>

#include "backend/common/log.hpp"
#include "backend/server/static_files.hpp"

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

using Request = http::request<http::string_body>;
using Response = http::response<http::string_body>;

// The status line and headers of an answer, written straight into `out`:
// Beast's serializer costs more than the rest of a small answer's way.
void write_head(std::string& out, const Request& req, const HttpResponse& res, bool page,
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

HttpResponse json_error(unsigned status, std::string_view detail) {
    return {status, "application/json", "{\"detail\":\"" + std::string(detail) + "\"}"};
}

}  // namespace

class WsSession;

struct HttpServer::Impl : std::enable_shared_from_this<HttpServer::Impl> {
    Impl(asio::io_context& io_, const Router& router_, WsHandlers ws_, HttpServerOptions options_)
        : io(io_),
          acceptor(io_),
          router(router_),
          ws(std::move(ws_)),
          options(std::move(options_)) {}

    asio::io_context& io;
    tcp::acceptor acceptor;
    const Router& router;
    WsHandlers ws;
    HttpServerOptions options;
    unsigned short port = 0;
    // What Host and Origin may say, written once the port is known.
    std::string hosts[2], origins[2];
    bool closing = false;
    // Every open socket, so that close() can end them all.
    std::set<std::shared_ptr<beast::tcp_stream>> connections;
    // The one registry of live WebSocket clients: a session joins once its
    // handshake is done and leaves in its destructor.
    std::set<WsPeer*> ws_sessions;

    awaitable<void> accept_loop();
    awaitable<void> serve(std::shared_ptr<beast::tcp_stream> stream);
    const Handler* route(Request& req, HttpRequest& request, HttpResponse& out, bool& page);
    bool host_allowed(const Request& req) const;
    bool origin_allowed(const Request& req) const;
};

// One WebSocket connection: a reader loop and exactly one writer, fed by a
// bounded queue so that a client that stops reading cannot hold up anyone.
class WsSession : public WsPeer, public std::enable_shared_from_this<WsSession> {
  public:
    WsSession(std::shared_ptr<HttpServer::Impl> server, std::shared_ptr<beast::tcp_stream> stream)
        : server_(std::move(server)),
          conn_(std::move(stream)),
          ws_(std::move(*conn_)),
          wake_(ws_.get_executor(), asio::steady_timer::time_point::max()) {}

    awaitable<void> run(Request req) {
        ws_.set_option(websocket::stream_base::timeout::suggested(beast::role_type::server));
        ws_.read_message_max(1024 * 1024);
        // A state message goes out as one frame in one write, however long
        // its route: fragmenting it would cost a write per few kilobytes.
        ws_.auto_fragment(false);
        boost::system::error_code ec;
        co_await ws_.async_accept(req, asio::redirect_error(use_awaitable, ec));
        if (ec) {
            server_->connections.erase(conn_);
            co_return;
        }
        auto self = shared_from_this();
        server_->connections.erase(conn_);
        server_->ws_sessions.insert(this);
        joined_ = true;
        asio::co_spawn(ws_.get_executor(), write_loop(self), asio::detached);
        if (server_->ws.opened)
            server_->ws.opened(self);
        beast::flat_buffer buffer;
        while (!closed_) {
            co_await ws_.async_read(buffer, asio::redirect_error(use_awaitable, ec));
            if (ec)
                break;
            if (ws_.got_text() && server_->ws.message) {
                const std::string text = beast::buffers_to_string(buffer.data());
                server_->ws.message(self, text);
            }
            buffer.consume(buffer.size());
        }
        finish();
    }

    ~WsSession() override {
        if (joined_)
            server_->ws_sessions.erase(this);
    }

    bool send(std::shared_ptr<const std::string> message) override {
        if (closed_)
            return false;
        if (queue_.size() >= server_->options.ws_queue_messages ||
            queued_bytes_ + message->size() > server_->options.ws_queue_bytes) {
            close();  // it stopped reading; it is not waited for
            return false;
        }
        queued_bytes_ += message->size();
        queue_.push_back(std::move(message));
        wake_.cancel();
        return true;
    }

    void close() override {
        if (closed_)
            return;
        closed_ = true;
        wake_.cancel();
        boost::system::error_code ignored;
        beast::get_lowest_layer(ws_).socket().shutdown(tcp::socket::shutdown_both, ignored);
        beast::get_lowest_layer(ws_).socket().close(ignored);
    }

  private:
    // `self` keeps the session alive while the writer runs.
    awaitable<void> write_loop([[maybe_unused]] std::shared_ptr<WsSession> self) {
        while (!closed_) {
            if (queue_.empty()) {
                boost::system::error_code ignored;
                co_await wake_.async_wait(asio::redirect_error(use_awaitable, ignored));
                continue;
            }
            std::shared_ptr<const std::string> next = queue_.front();
            ws_.text(true);
            boost::system::error_code ec;
            co_await ws_.async_write(asio::buffer(*next), asio::redirect_error(use_awaitable, ec));
            if (ec) {
                close();
                break;
            }
            queue_.pop_front();
            queued_bytes_ -= next->size();
        }
        finish();
    }

    // Runs once, whichever side notices the end first.
    void finish() {
        close();
        if (reported_)
            return;
        reported_ = true;
        server_->connections.erase(conn_);
    }

    std::shared_ptr<HttpServer::Impl> server_;
    std::shared_ptr<beast::tcp_stream> conn_;  // moved-from; kept as the registry key
    websocket::stream<beast::tcp_stream> ws_;
    asio::steady_timer wake_;
    std::deque<std::shared_ptr<const std::string>> queue_;
    std::size_t queued_bytes_ = 0;
    bool closed_ = false;
    bool reported_ = false;
    bool joined_ = false;
};

bool HttpServer::Impl::host_allowed(const Request& req) const {
    const auto host = req[http::field::host];
    return host == hosts[0] || host == hosts[1];
}

bool HttpServer::Impl::origin_allowed(const Request& req) const {
    const auto it = req.find(http::field::origin);
    return it == req.end() || it->value() == origins[0] || it->value() == origins[1];
}

// Everything but the application's own handlers: a file, an error, or the
// handler to await, which serve() awaits itself (a coroutine frame less for
// every request).
const Handler* HttpServer::Impl::route(Request& req, HttpRequest& request, HttpResponse& out,
                                       bool& page) {
    const std::string_view target = req.target();
    const std::size_t q = target.find('?');
    request.method = req.method() == http::verb::head ? "GET" : req.method_string();
    request.path = target.substr(0, q);
    if (q != std::string_view::npos)
        request.query = target.substr(q + 1);

    if (request.path == "/" || request.path.starts_with("/static/")) {
        if (request.method != "GET") {
            out = json_error(405, "Method Not Allowed");
            return nullptr;
        }
        const auto file = request.path == "/"
                              ? resolve_static(options.static_root, "index.html")
                              : resolve_static(options.static_root, request.path.substr(8));
        if (!file) {
            out = json_error(404, "Not Found");
            return nullptr;
        }
        std::ifstream in(*file, std::ios::binary);
        std::ostringstream content;
        content << in.rdbuf();
        page = true;
        out = HttpResponse{200, std::string(content_type_for(*file)), content.str()};
        return nullptr;
    }

    request.body = std::move(req.body());
    const Router::Match m = router.match(request.method, request.path, request.params);
    if (!m.handler)
        out =
            json_error(m.path_known ? 405 : 404, m.path_known ? "Method Not Allowed" : "Not Found");
    return m.handler;
}

awaitable<void> HttpServer::Impl::serve(std::shared_ptr<beast::tcp_stream> stream) {
    auto self = shared_from_this();
    beast::flat_buffer buffer;
    std::string head;  // kept, with its room, from one answer to the next
    for (;;) {
        http::request_parser<http::string_body> parser;
        parser.body_limit(options.body_limit);
        boost::system::error_code ec;
        stream->expires_after(std::chrono::minutes(5));
        co_await http::async_read(*stream, buffer, parser, asio::redirect_error(use_awaitable, ec));
        if (ec == http::error::body_limit) {
            Response res{http::status::payload_too_large, 11};
            res.set(http::field::content_type, "application/json");
            res.set(http::field::connection, "close");
            res.body() = R"({"detail":"Request body too large"})";
            res.prepare_payload();
            co_await http::async_write(*stream, res, asio::redirect_error(use_awaitable, ec));
            break;
        }
        if (ec)
            break;
        Request req = parser.release();
        stream->expires_never();

        HttpRequest request;
        HttpResponse out;
        bool page = false;
        const bool upgrade = websocket::is_upgrade(req);
        if (!host_allowed(req)) {
            out = json_error(421, "Misdirected Request");
        } else if ((upgrade ||
                    (req.method() != http::verb::get && req.method() != http::verb::head)) &&
                   !origin_allowed(req)) {
            out = json_error(403, "Forbidden");
        } else if (upgrade) {
            if (req.target() != "/ws") {
                out = json_error(404, "Not Found");
            } else {
                auto session = std::make_shared<WsSession>(self, stream);
                co_await session->run(std::move(req));
                co_return;
            }
        } else if (const Handler* handler = route(req, request, out, page)) {
            std::optional<std::string> failure;
            try {
                out = co_await (*handler)(request);
            } catch (const std::exception& e) {
                failure = e.what();
            }
            if (failure) {
                http_log.error(request.method + " " + request.path + " failed: " + *failure);
                out = json_error(500, "Internal Server Error");
            }
        }

        const bool keep = req.keep_alive() && !closing;
        write_head(head, req, out, page, keep);
        std::array<asio::const_buffer, 2> message{asio::buffer(head), asio::buffer(out.body)};
        if (req.method() == http::verb::head)
            message[1] = {};
        co_await asio::async_write(*stream, message, asio::redirect_error(use_awaitable, ec));
        if (ec || !keep)
            break;
    }
    boost::system::error_code ignored;
    stream->socket().shutdown(tcp::socket::shutdown_send, ignored);
    connections.erase(stream);
}

awaitable<void> HttpServer::Impl::accept_loop() {
    auto self = shared_from_this();
    while (!closing) {
        boost::system::error_code ec;
        tcp::socket socket =
            co_await acceptor.async_accept(asio::redirect_error(use_awaitable, ec));
        if (ec) {
            if (closing || ec == asio::error::operation_aborted)
                break;
            continue;
        }
        socket.set_option(tcp::no_delay(true), ec);
        auto stream = std::make_shared<beast::tcp_stream>(std::move(socket));
        connections.insert(stream);
        asio::co_spawn(io, serve(stream), asio::detached);
    }
}

HttpServer::HttpServer(asio::io_context& io, const Router& router, WsHandlers ws,
                       HttpServerOptions options)
    : impl_(std::make_shared<Impl>(io, router, std::move(ws), std::move(options))) {}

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
    const std::string p = std::to_string(impl_->port);
    impl_->hosts[0] = "127.0.0.1:" + p;
    impl_->hosts[1] = "localhost:" + p;
    impl_->origins[0] = "http://" + impl_->hosts[0];
    impl_->origins[1] = "http://" + impl_->hosts[1];
    asio::co_spawn(impl_->io, impl_->accept_loop(), asio::detached);
}

unsigned short HttpServer::port() const {
    return impl_->port;
}

void HttpServer::close() {
    impl_->closing = true;
    boost::system::error_code ignored;
    impl_->acceptor.close(ignored);
    for (const auto& stream : std::set(impl_->connections)) {
        stream->socket().shutdown(tcp::socket::shutdown_both, ignored);
        stream->socket().close(ignored);
    }
    for (WsPeer* peer : std::vector(impl_->ws_sessions.begin(), impl_->ws_sessions.end()))
        peer->close();
}

std::size_t HttpServer::client_count() const {
    return impl_->ws_sessions.size();
}

void HttpServer::broadcast(const std::shared_ptr<const std::string>& message) {
    // A client too far behind is closed by its send; it leaves the registry
    // only when it is gone, so the walk goes over a copy.
    for (WsPeer* peer : std::vector(impl_->ws_sessions.begin(), impl_->ws_sessions.end()))
        peer->send(message);
}

}  // namespace wandrel::server
