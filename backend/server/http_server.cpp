#include "http_server.hpp"

#include <algorithm>
#include <array>
#include <cctype>
#include <charconv>
#include <deque>
#include <functional>
#include <optional>
#include <set>
#include <unordered_map>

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

// The request line and headers together.
constexpr std::uint32_t HEAD_LIMIT = 8 * 1024;
// The most a live message's read takes in at a time.
constexpr std::size_t READ_PIECE = 64 * 1024;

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

// A body is read only as JSON: a page elsewhere can send a form or plain
// text here without asking first, but not JSON.
bool is_json(std::string_view content_type) {
    content_type = content_type.substr(0, content_type.find(';'));
    while (!content_type.empty() && (content_type.back() == ' ' || content_type.back() == '\t'))
        content_type.remove_suffix(1);
    constexpr std::string_view JSON = "application/json";
    return std::equal(
        content_type.begin(), content_type.end(), JSON.begin(), JSON.end(),
        [](char a, char b) { return std::tolower(static_cast<unsigned char>(a)) == b; });
}

// Out of descriptors or memory: accepting again at once cannot succeed.
bool out_of_resources(const boost::system::error_code& ec) {
    return ec == asio::error::no_descriptors || ec == asio::error::no_buffer_space ||
           ec == asio::error::no_memory || ec == boost::system::errc::too_many_files_open_in_system;
}

}  // namespace

class WsSession;

// What one connection holds of a request or live message it has not
// finished sending, counted towards the budget of all connections.
struct Unfinished {
    std::size_t held = 0;
    bool cut = false;                 // refused for the budget's sake
    std::function<void()> interrupt;  // ends the read under way
};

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
    asio::steady_timer accept_pause{io};
    // Every open socket, so that close() can end them all.
    std::set<std::shared_ptr<beast::tcp_stream>> connections;
    // The one registry of live WebSocket sessions: a session is in it from
    // the upgrade on and leaves in its destructor; `ws_joined` of them have
    // finished their handshake.
    std::set<WsSession*> ws_sessions;
    std::size_t ws_joined = 0;
    // The messages queued for the sessions, each counted once however many
    // sessions share it.
    std::unordered_map<const std::string*, std::size_t> queued_uses;
    std::size_t queued_total = 0;

    void hold(const std::string& message) {
        if (queued_uses[&message]++ == 0)
            queued_total += message.size();
    }
    void release(const std::string& message) {
        const auto it = queued_uses.find(&message);
        if (--it->second == 0) {
            queued_total -= message.size();
            queued_uses.erase(it);
        }
    }
    void keep_to_budget();
    // Every connection's unfinished input, and all of it together.
    std::set<Unfinished*> unfinished;
    std::size_t unfinished_total = 0;
    // `input` now holds `held` bytes; past the budget the connections
    // holding most are cut until the rest fits.
    void hold_unfinished(Unfinished& input, std::size_t held);
    void forget_unfinished(Unfinished& input) {
        hold_unfinished(input, 0);
        unfinished.erase(&input);
    }

    awaitable<void> accept_loop();
    awaitable<void> serve(std::shared_ptr<beast::tcp_stream> stream);
    awaitable<void> refuse(beast::tcp_stream& stream, beast::flat_buffer& buffer,
                           http::status status, std::string_view detail);
    const Handler* route(Request& req, HttpRequest& request, HttpResponse& out, bool& page);
    bool host_allowed(const Request& req) const;
    bool origin_allowed(const Request& req) const;
};

// One WebSocket connection: a reader loop and, while there is something to
// send, one writer. Nothing the session owns holds it alive while it idles:
// closing its socket ends the reader, and with it the session.
class WsSession : public WsPeer, public std::enable_shared_from_this<WsSession> {
  public:
    WsSession(std::shared_ptr<HttpServer::Impl> server, beast::tcp_stream&& stream)
        : server_(std::move(server)),
          ws_(std::move(stream)),
          deadline_(ws_.get_executor()),
          read_deadline_(ws_.get_executor()) {
        server_->ws_sessions.insert(this);
        input_.interrupt = [this] { close(); };
        server_->unfinished.insert(&input_);
    }

    ~WsSession() override {
        release_queue();
        server_->forget_unfinished(input_);
        server_->ws_sessions.erase(this);
        if (joined_)
            --server_->ws_joined;
    }

    awaitable<void> run(Request req) {
        auto self = shared_from_this();
        // The websocket stream keeps its own time limits.
        beast::get_lowest_layer(ws_).expires_never();
        ws_.set_option(websocket::stream_base::timeout::suggested(beast::role_type::server));
        ws_.read_message_max(1024 * 1024);
        // A state message goes out as one frame in one write, however long
        // its route: fragmenting it would cost a write per few kilobytes.
        ws_.auto_fragment(false);
        boost::system::error_code ec;
        co_await ws_.async_accept(req, asio::redirect_error(use_awaitable, ec));
        if (ec || closed_) {
            close();
            co_return;
        }
        joined_ = true;
        ++server_->ws_joined;
        if (server_->ws.opened)
            server_->ws.opened(self);
        beast::flat_buffer buffer;
        while (!closed_) {
            // A piece at a time, so that what a message holds while it comes
            // counts towards the budget.
            co_await ws_.async_read_some(buffer, READ_PIECE,
                                         asio::redirect_error(use_awaitable, ec));
            if (ec)
                break;
            if (!ws_.is_message_done()) {
                server_->hold_unfinished(input_, buffer.capacity());
                start_message_limit();
                continue;
            }
            read_deadline_.cancel();
            message_limited_ = false;
            server_->hold_unfinished(input_, 0);
            if (ws_.got_text() && server_->ws.message) {
                const std::string text = beast::buffers_to_string(buffer.data());
                server_->ws.message(self, text);
            }
            buffer.consume(buffer.size());
            // A big message's room goes with it.
            if (buffer.capacity() > READ_PIECE)
                buffer.shrink_to_fit();
        }
        close();
    }

    bool send(std::shared_ptr<const std::string> message) override {
        if (closed_)
            return false;
        const HttpServerOptions& limits = server_->options;
        // Behind by more than a little: the newest state stands for all the
        // waiting ones. The one being written stays.
        const std::size_t kept = writing_now_ ? 1 : 0;
        const std::size_t waiting = queued_bytes_ - (writing_now_ ? queue_.front()->size() : 0);
        if (queue_.size() > kept && waiting + message->size() > limits.ws_coalesce_bytes) {
            while (queue_.size() > kept)
                drop_last();
        }
        queued_bytes_ += message->size();
        server_->hold(*message);
        queue_.push_back(std::move(message));
        if (queue_.size() > limits.ws_queue_messages || queued_bytes_ > limits.ws_queue_bytes) {
            http_log.warning("dropped a live client that stopped reading");
            close();
            return false;
        }
        if (!writer_running_) {
            writer_running_ = true;
            asio::co_spawn(ws_.get_executor(), write_loop(shared_from_this()), asio::detached);
        }
        server_->keep_to_budget();
        return !closed_;
    }

    void close() override {
        if (closed_)
            return;
        closed_ = true;
        // The writer holds the message it writes; the rest goes at once.
        release_queue();
        deadline_.cancel();
        read_deadline_.cancel();
        boost::system::error_code ignored;
        beast::get_lowest_layer(ws_).socket().shutdown(tcp::socket::shutdown_both, ignored);
        beast::get_lowest_layer(ws_).socket().close(ignored);
    }

    bool joined() const { return joined_; }
    bool closed() const { return closed_; }
    std::size_t queued_bytes() const { return queued_bytes_; }

  private:
    // Runs while the queue holds something; `self` keeps the session alive
    // meanwhile.
    awaitable<void> write_loop(std::shared_ptr<WsSession> self) {
        while (!closed_ && !queue_.empty()) {
            const std::shared_ptr<const std::string> next = queue_.front();
            writing_now_ = true;
            // A client that takes no more bytes is closed, not waited for.
            deadline_.expires_after(server_->options.io_limit);
            deadline_.async_wait([weak = std::weak_ptr<WsSession>(self)](auto ec) {
                if (auto session = weak.lock(); session && !ec) {
                    http_log.warning("dropped a live client that stopped reading");
                    session->close();
                }
            });
            ws_.text(true);
            boost::system::error_code ec;
            co_await ws_.async_write(asio::buffer(*next), asio::redirect_error(use_awaitable, ec));
            writing_now_ = false;
            deadline_.cancel();
            if (ec || closed_) {
                close();
                break;
            }
            queue_.pop_front();
            queued_bytes_ -= next->size();
            server_->release(*next);
        }
        writer_running_ = false;
    }

    // A message that has begun must end within the limit of a request,
    // however slowly its pieces come.
    void start_message_limit() {
        if (message_limited_)
            return;
        message_limited_ = true;
        read_deadline_.expires_after(server_->options.io_limit);
        read_deadline_.async_wait([weak = weak_from_this()](auto ec) {
            if (auto session = weak.lock(); session && !ec) {
                http_log.warning("dropped a live client whose message did not end in time");
                session->close();
            }
        });
    }

    void drop_last() {
        queued_bytes_ -= queue_.back()->size();
        server_->release(*queue_.back());
        queue_.pop_back();
    }

    void release_queue() {
        while (!queue_.empty())
            drop_last();
    }

    std::shared_ptr<HttpServer::Impl> server_;
    websocket::stream<beast::tcp_stream> ws_;
    asio::steady_timer deadline_;
    // Runs from a message's first piece to its end.
    asio::steady_timer read_deadline_;
    bool message_limited_ = false;
    Unfinished input_;
    std::deque<std::shared_ptr<const std::string>> queue_;
    std::size_t queued_bytes_ = 0;
    bool writer_running_ = false;
    bool writing_now_ = false;  // the queue's first message is being written
    bool closed_ = false;
    bool joined_ = false;
};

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
        std::optional<std::string> content = read_static(*file);
        if (!content) {
            // An empty page would pass for the real one.
            out = json_error(503, "Service Unavailable");
            return nullptr;
        }
        page = true;
        out = HttpResponse{200, std::string(content_type_for(*file)), std::move(*content)};
        return nullptr;
    }

    request.body = std::move(req.body());
    const Router::Match m = router.match(request.method, request.path, request.params);
    if (!m.handler)
        out =
            json_error(m.path_known ? 405 : 404, m.path_known ? "Method Not Allowed" : "Not Found");
    return m.handler;
}

// Answers a request that is not read to its end, then closes.
awaitable<void> HttpServer::Impl::refuse(beast::tcp_stream& stream, beast::flat_buffer& buffer,
                                         http::status status, std::string_view detail) {
    Response res{status, 11};
    res.set(http::field::content_type, "application/json");
    res.set(http::field::connection, "close");
    res.body() = json_error(0, detail).body;
    res.prepare_payload();
    boost::system::error_code ec;
    stream.expires_after(options.io_limit);
    co_await http::async_write(stream, res, asio::redirect_error(use_awaitable, ec));
    if (ec)
        co_return;
    // What the client still sends is read for a moment and dropped: closing
    // with it unread would reset the connection, and the answer with it.
    stream.socket().shutdown(tcp::socket::shutdown_send, ec);
    stream.expires_after(
        std::min<std::chrono::milliseconds>(options.io_limit, std::chrono::seconds(1)));
    for (std::size_t dropped = 0; !ec && dropped < 1024 * 1024;) {
        buffer.clear();
        dropped += co_await stream.async_read_some(buffer.prepare(64 * 1024),
                                                   asio::redirect_error(use_awaitable, ec));
    }
}

awaitable<void> HttpServer::Impl::serve(std::shared_ptr<beast::tcp_stream> stream) {
    auto self = shared_from_this();
    beast::flat_buffer buffer;
    std::string head;  // kept, with its room, from one answer to the next
    Unfinished input;
    input.interrupt = [&socket = stream->socket()] {
        boost::system::error_code ignored;
        socket.cancel(ignored);
    };
    unfinished.insert(&input);
    struct Leave {
        Impl& server;
        Unfinished& input;
        ~Leave() { server.forget_unfinished(input); }
    } leave{*this, input};
    for (;;) {
        http::request_parser<http::string_body> parser;
        parser.body_limit(options.body_limit);
        parser.header_limit(HEAD_LIMIT);
        boost::system::error_code ec;
        // The whole request, however slowly it comes, within one limit; a
        // piece at a time, so that what it holds counts towards the budget.
        stream->expires_after(options.io_limit);
        while (!parser.is_done() && !input.cut) {
            co_await http::async_read_some(*stream, buffer, parser,
                                           asio::redirect_error(use_awaitable, ec));
            if (ec)
                break;
            hold_unfinished(input, buffer.size() + parser.get().body().size());
        }
        if (input.cut) {
            // What it held goes now, not once the refusal is written.
            std::string().swap(parser.get().body());
            co_await refuse(*stream, buffer, http::status::service_unavailable,
                            "Too many unfinished requests: try again");
            break;
        }
        hold_unfinished(input, 0);
        if (ec == http::error::body_limit) {
            co_await refuse(*stream, buffer, http::status::payload_too_large,
                            "Request body too large");
            break;
        }
        if (ec == http::error::header_limit) {
            // The parser hands over the request line once it has it: without
            // a target, the line alone did not fit.
            if (parser.get().target().empty())
                co_await refuse(*stream, buffer, http::status::uri_too_long, "URI Too Long");
            else
                co_await refuse(*stream, buffer, http::status::request_header_fields_too_large,
                                "Request Header Fields Too Large");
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
        if (req.count(http::field::host) > 1) {
            // Which one a proxy on the way read is anyone's guess.
            out = json_error(400, "Bad Request");
        } else if (!host_allowed(req)) {
            out = json_error(421, "Misdirected Request");
        } else if ((upgrade ||
                    (req.method() != http::verb::get && req.method() != http::verb::head)) &&
                   !origin_allowed(req)) {
            out = json_error(403, "Forbidden");
        } else if (upgrade) {
            if (req.target() != "/ws") {
                out = json_error(404, "Not Found");
            } else {
                connections.erase(stream);
                auto session = std::make_shared<WsSession>(self, std::move(*stream));
                co_await session->run(std::move(req));
                co_return;
            }
        } else if (!req.body().empty() && !is_json(req[http::field::content_type])) {
            out = json_error(415, "Unsupported Media Type");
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
        stream->expires_after(options.io_limit);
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
