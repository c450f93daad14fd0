/*
 * Sends HTTP and HTTPS requests from coroutines, with small answers kept in memory and downloads
 * streamed to a file. The public calls spawn their work on the client's executor, and the shared
 * Impl keeps its idle connections and TLS settings for that loop alone. A small request takes an
 * idle connection or opens one, and returns it when the answer allows reuse; a download opens a
 * connection of its own for each address in a redirect chain. Opening goes through name lookup,
 * connect and, for https, the handshake, while a separate thread loads the TLS settings once.
 */
#include "http_client.hpp"

#include <algorithm>
#include <array>
#include <cctype>
#include <cerrno>
#include <fstream>
#include <map>
#include <optional>
#include <system_error>
#include <thread>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/ssl.hpp>

#include "backend/platform/trust_store.hpp"

namespace wandrel::server {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
namespace ssl = asio::ssl;
using asio::awaitable;
using asio::use_awaitable;
using tcp = asio::ip::tcp;

ServiceBase ServiceBase::parse(std::string_view url) {
    ServiceBase base;
    if (url.starts_with("https://")) {
        url.remove_prefix(8);
    } else if (url.starts_with("http://")) {
        url.remove_prefix(7);
        base.tls = false;
        base.port = 80;
    } else {
        throw std::invalid_argument("not an http:// or https:// address: " + std::string(url));
    }
    const std::size_t slash = url.find('/');
    std::string_view authority = url.substr(0, slash);
    if (slash != std::string_view::npos)
        base.prefix = std::string(url.substr(slash));
    // HttpClient::get puts the prefix straight before its target, so "/api/" has to become "/api"
    // or "/api/" + "/x" would carry two slashes. A lone "/" becomes an empty prefix.
    while (base.prefix.ends_with('/'))
        base.prefix.pop_back();
    std::string_view port;
    if (authority.starts_with('[')) {  // [v6]:port
        // The brackets keep the colons of an IPv6 address apart from the one before the port. In
        // "[::1]:8080" `close` is 4, the port starts at index 6 and the host is the 3 characters
        // from index 1.
        const std::size_t close = authority.find(']');
        if (close == std::string_view::npos)
            throw std::invalid_argument("bad address: " + std::string(url));
        if (close + 1 < authority.size() && authority[close + 1] == ':')
            port = authority.substr(close + 2);
        authority = authority.substr(1, close - 1);
    } else if (const std::size_t colon = authority.rfind(':'); colon != std::string_view::npos) {
        port = authority.substr(colon + 1);
        authority = authority.substr(0, colon);
    }
    // No port, or a bare "host:", leaves the scheme's default. The range is checked while the
    // number is still an int: cast to unsigned short first, 65616 would pass as port 80.
    if (!port.empty()) {
        const int n = std::stoi(std::string(port));
        if (n <= 0 || n > 65535)
            throw std::invalid_argument("bad port in " + std::string(url));
        base.port = static_cast<unsigned short>(n);
    }
    if (authority.empty())
        throw std::invalid_argument("no host in " + std::string(url));
    base.host = std::string(authority);
    return base;
}

// Works byte by byte, so a UTF-8 character becomes one escape per byte: "é" turns into "%C3%A9". A
// space becomes "%20", not "+". The bytes are read as unsigned because std::isalnum is undefined
// for negative values.
std::string url_encode(std::string_view value) {
    static constexpr char hex[] = "0123456789ABCDEF";
    std::string out;
    for (const unsigned char c : value) {
        if (std::isalnum(c) || c == '-' || c == '.' || c == '_' || c == '~') {
            out += static_cast<char>(c);
        } else {
            out += '%';
            // The high four bits choose the first digit and the low four the second: "/" is 0x2F,
            // so it becomes "%2F".
            out += hex[c >> 4];
            out += hex[c & 0xF];
        }
    }
    return out;
}

// Keeps the order and any repeated names, and returns no leading "?". Names and values are both
// encoded, so a "&" inside a value cannot end it: ("q", "a&b") and ("n", "1") give "q=a%26b&n=1".
std::string query_string(const std::vector<std::pair<std::string, std::string>>& params) {
    std::string out;
    for (const auto& [name, value] : params) {
        // After the first pair `out` holds at least its "=", so this test separates pairs
        // correctly even when a name and value are empty.
        if (!out.empty())
            out += '&';
        out += url_encode(name);
        out += '=';
        out += url_encode(value);
    }
    return out;
}

namespace {

using Request = http::request<http::string_body>;

// One connection to a service, plain or TLS.
struct Connection {
    explicit Connection(const asio::any_io_executor& ex) : plain(ex) {}
    // `secure` refers to this stream, so this one is declared first and destroyed last. A
    // Connection must also stay where it was made, since a moved one would leave `secure`
    // referring to the old socket; it is passed around by shared_ptr.
    beast::tcp_stream plain;
    std::unique_ptr<beast::ssl_stream<beast::tcp_stream&>> secure;

    // `step(stream)` on the stream a request goes through: TLS over the
    // socket, or the socket itself. The time limits sit on the socket's
    // layer either way.
    template <typename Step>
    auto through(Step&& step) {
        // `step` is called with either of two stream types and must return the same type for both,
        // or the conditional does not compile.
        return secure ? step(*secure) : step(plain);
    }
};

std::string key_of(const ServiceBase& base) {
    return (base.tls ? "https://" : "http://") + base.host + ":" + std::to_string(base.port);
}

// The 11 is HTTP/1.1. The Host header names the port only when it is not the scheme's own: https
// on 443 sends "host", https on 8443 sends "host:8443". Connections are asked to stay open here;
// get_to_file turns that off for downloads.
Request make_request(http::verb method, const ServiceBase& base, std::string target,
                     const std::string& user_agent) {
    Request req{method, std::move(target), 11};
    const bool default_port = base.port == (base.tls ? 443 : 80);
    req.set(http::field::host,
            default_port ? base.host : base.host + ":" + std::to_string(base.port));
    req.set(http::field::user_agent, user_agent);
    req.keep_alive(true);
    return req;
}

// A URL's service and its target: the path and query exactly as given.
std::pair<ServiceBase, std::string> split_url(const std::string& url) {
    const std::size_t authority = url.find("://");
    const std::size_t path =
        authority == std::string::npos ? std::string::npos : url.find_first_of("/?", authority + 3);
    std::string target = path == std::string::npos ? "/" : url.substr(path);
    if (target.front() == '?')
        target.insert(0, "/");
    ServiceBase base;
    try {
        // Only scheme and authority are parsed, which leaves the prefix empty and the whole path
        // in the target. Without "://" the entire text goes to parse, which refuses it. Its
        // exceptions become HttpClientError, the type this client throws for its other request
        // failures.
        base = ServiceBase::parse(std::string_view(url).substr(0, path));
    } catch (const std::exception&) {
        throw HttpClientError("not an http:// or https:// address: " + url);
    }
    return {std::move(base), std::move(target)};
}

// Where a Location header leads from `from`: absolute, scheme-relative,
// host-relative or relative to the current folder; fragments are dropped.
std::string follow_location(const std::string& from, std::string_view to) {
    std::string next;
    const std::size_t scheme_end = from.find("://");
    const std::size_t path_at = from.find('/', scheme_end + 3);
    const std::string origin = from.substr(0, path_at);
    if (to.starts_with("http://") || to.starts_with("https://")) {
        next = std::string(to);
    } else if (to.starts_with("//")) {
        next = from.substr(0, scheme_end + 1) + std::string(to);
    } else if (to.starts_with('/')) {
        next = origin + std::string(to);
    } else {
        std::string folder = path_at == std::string::npos ? "/" : from.substr(path_at);
        folder = folder.substr(0, folder.find_first_of("?#"));
        next = origin + folder.substr(0, folder.rfind('/') + 1) + std::string(to);
    }
    return next.substr(0, next.find('#'));
}

// The scheme a Location names ("file" in file:///etc), or nothing for one
// that is relative to the current address.
std::optional<std::string> scheme_of(std::string_view location) {
    // A colon counts only when everything before it could be a scheme: "a/b:c" is relative because
    // of its slash. An empty location has no colon and returns before location[0] is read.
    const std::size_t colon = location.find(':');
    if (colon == 0 || colon == std::string_view::npos ||
        !std::isalpha(static_cast<unsigned char>(location[0])))
        return std::nullopt;
    for (const char c : location.substr(0, colon))
        if (!std::isalnum(static_cast<unsigned char>(c)) && c != '+' && c != '-' && c != '.')
            return std::nullopt;
    return std::string(location.substr(0, colon));
}

// Other 3xx answers, such as 304, are not followed; download returns them like any status outside
// 2xx.
bool is_redirect(unsigned status) {
    return status == 301 || status == 302 || status == 303 || status == 307 || status == 308;
}

// Call it straight after the failed stream operation, before something else sets errno. When errno
// is 0, EIO stands in, so the error never reads as success.
std::system_error file_error(const std::filesystem::path& file) {
    // The name alone: the text may reach people, who need no absolute paths.
    return std::system_error(errno != 0 ? errno : EIO, std::generic_category(),
                             "cannot write " + file.filename().string());
}

// The client's TLS settings with the system's trust store, or why not.
struct TlsSetup {
    // At most one of the two is set. Both empty means the settings are not there yet, which is
    // what start_tls and tls_context test for.
    std::optional<ssl::context> context;
    std::string failure;
};

// Runs on the reader thread and works only on its argument. Failures come back as text, because an
// exception leaving a thread's function would end the program.
TlsSetup make_tls_context(const std::string& extra_ca_pem) {
    TlsSetup made;
    try {
        ssl::context context(ssl::context::tls_client);
        if (!platform::trust_system_roots(context.native_handle()))
            throw std::runtime_error("the system's certificate authorities could not be loaded");
        // Without this an OpenSSL client completes the handshake whatever certificate it is shown.
        // The extra authority is added to the system's, not put in their place.
        context.set_verify_mode(ssl::verify_peer);
        if (!extra_ca_pem.empty())
            context.add_certificate_authority(asio::buffer(extra_ca_pem));
        made.context.emplace(std::move(context));
    } catch (const std::exception& e) {
        made.failure = e.what();
    }
    return made;
}

}  // namespace

// Always held by shared_ptr: each running request keeps one, so the Impl outlives the HttpClient
// until the last request ends.
struct HttpClient::Impl : std::enable_shared_from_this<HttpClient::Impl> {
    Impl(asio::any_io_executor ex, HttpClientOptions opts)
        : executor(std::move(ex)),
          options(std::move(opts)),
          tls_ready(executor, asio::steady_timer::time_point::max()) {}
    // Destroying a joinable std::thread ends the program, so a reading still under way is waited
    // for. The reader holds only a weak reference, so this never runs on that thread and it cannot
    // join itself.
    ~Impl() {
        if (tls_reader.joinable())
            tls_reader.join();
    }

    asio::any_io_executor executor;
    HttpClientOptions options;
    // Made on the first https:// request: reading the system's trust store
    // takes tens of milliseconds and megabytes that a program which never
    // asks a service should not pay, so it is read on a thread of its own
    // while the loop goes on, and tls_ready wakes whoever waits for it.
    TlsSetup tls;
    std::thread tls_reader;
    // Set to a time that never comes and used as a signal: cancel() wakes every coroutine waiting
    // on it.
    asio::steady_timer tls_ready;
    // Holds connections between requests only. send takes one out before using it, so two requests
    // never share a connection.
    std::map<std::string, std::vector<std::shared_ptr<Connection>>> idle;

    using Deadline = std::chrono::steady_clock::time_point;
    static constexpr Deadline NO_DEADLINE = Deadline::max();
    // How long the next wait may last: a phase, or what is left before the
    // deadline if that is less.
    std::chrono::steady_clock::duration limit(Deadline deadline) const {
        // With a phase limit of 30 s and 12 s left the wait is 12 s; with 5 minutes left it is 30
        // s. A deadline already passed gives zero, never a negative time. NO_DEADLINE leaves the
        // phase limit as the only bound.
        const auto now = std::chrono::steady_clock::now();
        if (deadline <= now)
            return std::chrono::steady_clock::duration::zero();
        return std::min(options.phase_limit, deadline - now);
    }

    void start_tls();
    awaitable<ssl::context*> tls_context();
    awaitable<tcp::resolver::results_type> resolve(const ServiceBase& base, Deadline deadline);
    awaitable<std::shared_ptr<Connection>> open(const ServiceBase& base,
                                                Deadline deadline = NO_DEADLINE);
    // The stream helpers take references, so the caller must keep the stream, the base and the
    // request alive until the awaited call ends.
    template <typename Stream>
    awaitable<void> write_request(Stream& stream, const ServiceBase& base, const Request& req,
                                  Deadline deadline = NO_DEADLINE);
    template <typename Stream>
    awaitable<ClientResponse> exchange(Stream& stream, const ServiceBase& base, const Request& req,
                                       bool& keep);
    template <typename Stream>
    awaitable<FileResponse> download(Stream& stream, const ServiceBase& base, const Request& req,
                                     const std::filesystem::path& file,
                                     const BodyProgress& progress, const FileLimits& limits,
                                     std::optional<std::string>& location);
    // These coroutines take `self` and their other arguments by value: the coroutine's frame then
    // owns them, even after the caller's copies are gone.
    static awaitable<ClientResponse> send(std::shared_ptr<Impl> self, ServiceBase base,
                                          Request req);
    static awaitable<ClientResponse> post(std::shared_ptr<Impl> self, std::string url,
                                          std::string content_type, std::string body,
                                          ClientHeaders headers);
    static awaitable<FileResponse> get_to_file(std::shared_ptr<Impl> self, std::string url,
                                               std::filesystem::path file, BodyProgress progress,
                                               FileLimits limits);
};

void HttpClient::Impl::start_tls() {
    // Finished, failed and still reading all return here, so it may be called for every https
    // request. A failure stays for the life of the client; the reading is not tried again.
    if (tls.context || !tls.failure.empty() || tls_reader.joinable())
        return;
    // The thread holds no reference to the client; the result goes back to
    // the loop, which alone touches it.
    tls_reader = std::thread([weak = weak_from_this(), ex = executor, ca = options.extra_ca_pem] {
        auto made = std::make_shared<TlsSetup>(make_tls_context(ca));
        asio::post(ex, [weak, made] {
            // The client may have gone while the trust store was read; its result is then dropped.
            const auto self = weak.lock();
            if (!self)
                return;
            // The result must be in place before the cancel below, because the woken coroutines
            // test `tls` again and would otherwise go back to waiting.
            self->tls = std::move(*made);
            self->tls_reader.join();  // it has nothing left to do but return
            self->tls_ready.cancel();
        });
    });
}

awaitable<ssl::context*> HttpClient::Impl::tls_context() {
    start_tls();
    // No wait at all once the settings are there. Otherwise the wait ends with an "aborted" code
    // when start_tls cancels the timer; that code is ignored, since the loop's own test decides.
    while (!tls.context && tls.failure.empty()) {
        boost::system::error_code ignored;
        co_await tls_ready.async_wait(asio::redirect_error(use_awaitable, ignored));
    }
    if (!tls.context)
        throw HttpClientError("cannot set up TLS: " + tls.failure);
    co_return &*tls.context;
}

// Name resolution cannot be cancelled once it has started, so the answer is
// awaited beside a timer, and a late answer is simply dropped.
awaitable<tcp::resolver::results_type> HttpClient::Impl::resolve(const ServiceBase& base,
                                                                 Deadline deadline) {
    // Shared with the resolver's handler, which may run after this coroutine has given up and
    // thrown; the handler's copy keeps the timer, resolver and results alive until then.
    struct Pending {
        explicit Pending(const asio::any_io_executor& ex) : wake(ex), resolver(ex) {}
        asio::steady_timer wake;
        tcp::resolver resolver;
        bool done = false;
        boost::system::error_code ec;
        tcp::resolver::results_type results;
    };
    auto pending = std::make_shared<Pending>(executor);
    pending->wake.expires_after(limit(deadline));
    // Asio never calls the handler from inside this call, so on the client's loop the wait below
    // has begun before the handler can cancel it.
    pending->resolver.async_resolve(
        base.host, std::to_string(base.port),
        [pending](const boost::system::error_code& ec, tcp::resolver::results_type r) {
            pending->done = true;
            pending->ec = ec;
            pending->results = std::move(r);
            pending->wake.cancel();
        });
    boost::system::error_code ignored;
    co_await pending->wake.async_wait(asio::redirect_error(use_awaitable, ignored));
    // `done` tells the two ways of waking apart: set, the answer came, good or bad; unset, the
    // time ran out.
    if (!pending->done)
        throw HttpClientError::timeout("looking up " + base.host + " took too long");
    if (pending->ec)
        throw HttpClientError::failed("cannot find " + base.host + ": " + pending->ec.message(),
                                      pending->ec);
    co_return pending->results;
}

awaitable<std::shared_ptr<Connection>> HttpClient::Impl::open(const ServiceBase& base,
                                                              Deadline deadline) {
    if (base.tls)
        start_tls();  // read while the name is looked up and the connection made
    auto conn = std::make_shared<Connection>(executor);
    const auto endpoints = co_await resolve(base, deadline);
    boost::system::error_code ec;
    // One limit covers the whole connect, however many of the host's addresses are tried.
    conn->plain.expires_after(limit(deadline));
    co_await conn->plain.async_connect(endpoints, asio::redirect_error(use_awaitable, ec));
    if (ec == beast::error::timeout)
        throw HttpClientError::timeout("connecting to " + base.host + " took too long");
    if (ec)
        throw HttpClientError::failed("cannot connect to " + base.host + ": " + ec.message(), ec);
    if (base.tls) {
        ssl::context& context = *co_await tls_context();
        // From here on through() picks the TLS stream.
        conn->secure =
            std::make_unique<beast::ssl_stream<beast::tcp_stream&>>(conn->plain, context);
        // SNI, and the certificate must name this host.
        if (!SSL_set_tlsext_host_name(conn->secure->native_handle(), base.host.c_str()))
            throw HttpClientError("cannot set the TLS server name for " + base.host);
        conn->secure->set_verify_callback(ssl::host_name_verification(base.host));
        // The handshake gets a limit of its own, as the one set for the connect kept running while
        // the TLS settings were awaited.
        conn->plain.expires_after(limit(deadline));
        co_await conn->secure->async_handshake(ssl::stream_base::client,
                                               asio::redirect_error(use_awaitable, ec));
        if (ec == beast::error::timeout)
            throw HttpClientError::timeout("the TLS handshake with " + base.host +
                                           " took too long");
        if (ec)
            throw HttpClientError::failed(
                "secure connection to " + base.host + " failed: " + ec.message(), ec);
    }
    co_return conn;
}

template <typename Stream>
awaitable<void> HttpClient::Impl::write_request(Stream& stream, const ServiceBase& base,
                                                const Request& req, Deadline deadline) {
    boost::system::error_code ec;
    // Set on the socket's layer, where both plain and TLS streams end up, and once for the whole
    // request rather than for each write.
    beast::get_lowest_layer(stream).expires_after(limit(deadline));
    co_await http::async_write(stream, req, asio::redirect_error(use_awaitable, ec));
    if (ec == beast::error::timeout)
        throw HttpClientError::timeout("sending to " + base.host + " took too long");
    if (ec)
        throw HttpClientError::failed("sending to " + base.host + " failed: " + ec.message(), ec);
}

// One request and its whole answer. Any HTTP status counts as an answer, 404 or 500 too; only
// transport failures throw. `keep` is written on success alone, so the caller sets it to false
// first.
template <typename Stream>
awaitable<ClientResponse> HttpClient::Impl::exchange(Stream& stream, const ServiceBase& base,
                                                     const Request& req, bool& keep) {
    co_await write_request(stream, base, req);
    boost::system::error_code ec;
    beast::flat_buffer buffer;
    http::response_parser<http::string_body> parser;
    // 64 MiB: a longer body ends the read with an error, so an answer held in memory has a bound.
    parser.body_limit(64 * 1024 * 1024);
    beast::get_lowest_layer(stream).expires_after(options.phase_limit);
    co_await http::async_read(stream, buffer, parser, asio::redirect_error(use_awaitable, ec));
    if (ec == beast::error::timeout)
        throw HttpClientError::timeout(base.host + " did not answer in time");
    if (ec)
        throw HttpClientError::failed(
            "reading the answer of " + base.host + " failed: " + ec.message(), ec);
    // Lifted before the connection may go to the pool, where it can rest longer than one phase.
    beast::get_lowest_layer(stream).expires_never();
    keep = parser.get().keep_alive();
    co_return ClientResponse{parser.get().result_int(), std::move(parser.get().body())};
}

// Runs on the client's own loop, whichever loop awaits it.
awaitable<ClientResponse> HttpClient::Impl::send(std::shared_ptr<Impl> self, ServiceBase base,
                                                 Request req) {
    const std::string key = key_of(base);
    // A pooled connection may have been closed by the service meanwhile; a
    // request on it that fails is tried once more on a new connection.
    for (int attempt = 0; attempt < 2; ++attempt) {
        std::shared_ptr<Connection> conn;
        bool reused = false;
        // Takes the connection used last, the one least likely to have been closed for idleness.
        // It leaves the pool before the first co_await, or another request on the loop could pick
        // the same one.
        auto& pool = self->idle[key];
        if (!pool.empty()) {
            conn = std::move(pool.back());
            pool.pop_back();
            reused = true;
        } else {
            conn = co_await self->open(base);
        }
        bool keep = false;
        std::optional<ClientResponse> answer;
        std::optional<HttpClientError> failure;
        // open() stands before this try, so a failure to connect goes straight to the caller
        // without a second attempt.
        try {
            answer = co_await conn->through(
                [&](auto& stream) { return self->exchange(stream, base, req, keep); });
        } catch (const HttpClientError& e) {
            failure = e;
        }
        if (answer) {
            // When the service will not keep the connection open, `conn` is simply let go and its
            // socket closes.
            if (keep)
                self->idle[key].push_back(std::move(conn));
            co_return std::move(*answer);
        }
        // A time-out is not retried: the caller would wait twice as long.
        if (!reused || failure->timed_out)
            throw *failure;
    }
    throw HttpClientError("no answer from " + base.host);
}

awaitable<ClientResponse> HttpClient::Impl::post(std::shared_ptr<Impl> self, std::string url,
                                                 std::string content_type, std::string body,
                                                 ClientHeaders headers) {
    auto [base, target] = split_url(url);
    Request req = make_request(http::verb::post, base, std::move(target), self->options.user_agent);
    req.set(http::field::content_type, content_type);
    // set() replaces a header of the same name, so the caller's headers win over those set above,
    // including the client's own User-Agent.
    for (const auto& [name, value] : headers)
        req.set(name, value);
    req.body() = std::move(body);
    // Works out Content-Length from the body, so it has to come after the body is set.
    req.prepare_payload();
    co_return co_await send(self, std::move(base), std::move(req));
}

// The body goes to the file piece by piece as it arrives, each wait for
// more bounded by the phase limit and the deadline, so a big file never
// sits in memory and a mirror that goes quiet or drips is noticed.
template <typename Stream>
awaitable<FileResponse> HttpClient::Impl::download(
    Stream& stream, const ServiceBase& base, const Request& req, const std::filesystem::path& file,
    const BodyProgress& progress, const FileLimits& limits, std::optional<std::string>& location) {
    co_await write_request(stream, base, req, limits.deadline);
    auto& socket_layer = beast::get_lowest_layer(stream);
    boost::system::error_code ec;
    beast::flat_buffer buffer;
    http::response_parser<http::buffer_body> parser;
    // The parser's own limit is lifted because limits.max_bytes does the counting, both against
    // the announced length and piece by piece.
    parser.body_limit(boost::none);
    socket_layer.expires_after(limit(limits.deadline));
    co_await http::async_read_header(stream, buffer, parser,
                                     asio::redirect_error(use_awaitable, ec));
    if (ec == beast::error::timeout)
        throw HttpClientError::timeout(base.host + " did not answer in time");
    if (ec)
        throw HttpClientError::failed(
            "reading the answer of " + base.host + " failed: " + ec.message(), ec);

    FileResponse answer;
    answer.status = parser.get().result_int();
    if (const auto length = parser.content_length())
        answer.content_length = *length;
    const auto where = parser.get()[http::field::location];
    // Setting `location` is what tells get_to_file to go on to another address. The file has not
    // been touched yet, and the redirect's own body is not read.
    if (is_redirect(answer.status) && !where.empty()) {
        location = std::string(where);
        co_return answer;
    }
    // Such an answer, a 404 say, returns without a file being written and without a throw, so the
    // caller has to look at the status.
    if (answer.status / 100 != 2)
        co_return answer;
    // A body announced as too big is turned away before the file is opened, so an existing file
    // keeps its content.
    if (answer.content_length && *answer.content_length > limits.max_bytes) {
        answer.cut = FileResponse::Cut::too_big;
        co_return answer;
    }
    if (limits.before_body)
        limits.before_body(answer);

    // Cleared so that file_error reports this file's trouble and not an older, unrelated error.
    errno = 0;
    std::ofstream out(file, std::ios::binary | std::ios::trunc);
    if (!out)
        throw file_error(file);
    std::array<char, 64 * 1024> piece;
    while (!parser.is_done()) {
        // The parser moves this pointer and size on as it fills the buffer, so both are set afresh
        // for each round.
        parser.get().body().data = piece.data();
        parser.get().body().size = piece.size();
        socket_layer.expires_after(limit(limits.deadline));
        co_await http::async_read_some(stream, buffer, parser,
                                       asio::redirect_error(use_awaitable, ec));
        // Only says that `piece` is full, which is normal in the middle of a body.
        if (ec == http::error::need_buffer)
            ec = {};
        // `size` now holds the room left over: 1536 of 65536 bytes unused means 64000 arrived.
        const std::size_t got = piece.size() - parser.get().body().size;
        // `received` never passes max_bytes, so the subtraction cannot wrap, whereas a sum could
        // overflow. With a maximum of 100000 and 65536 received, 34464 more may come; a piece of
        // 40000 is cut off and none of it is written.
        if (got > limits.max_bytes - answer.received) {
            answer.cut = FileResponse::Cut::too_big;
            break;
        }
        // Bytes that came together with an error are still written; `ec` is looked at only
        // afterwards. The view given to `progress` points into `piece` and is overwritten by the
        // next round.
        if (got > 0) {
            if (!out.write(piece.data(), static_cast<std::streamsize>(got)))
                throw file_error(file);
            answer.received += got;
            if (progress)
                progress(
                    {std::string_view(piece.data(), got), answer.received, answer.content_length});
        }
        // A broken body is reported through `cut`, not thrown, so the caller still learns how much
        // arrived. A time-out is overdue when the overall deadline has passed, and stalled when
        // only the phase limit ran out.
        if (ec) {
            if (ec != beast::error::timeout)
                answer.cut = FileResponse::Cut::closed;
            else if (std::chrono::steady_clock::now() >= limits.deadline)
                answer.cut = FileResponse::Cut::overdue;
            else
                answer.cut = FileResponse::Cut::stalled;
            break;
        }
    }
    // Whatever is left over came after the body's announced end.
    if (parser.is_done())
        answer.surplus = buffer.size();
    socket_layer.expires_never();
    // Bytes may still sit in the stream's buffer. A full disk can show only here, and the
    // destructor would swallow that error.
    if (!out.flush())
        throw file_error(file);
    co_return answer;
}

awaitable<FileResponse> HttpClient::Impl::get_to_file(std::shared_ptr<Impl> self, std::string url,
                                                      std::filesystem::path file,
                                                      BodyProgress progress, FileLimits limits) {
    constexpr int most_redirects = 5;
    // Follows five redirects at most, so up to six requests; a sixth redirect throws. Every hop
    // works against the same deadline.
    for (int redirects = 0;; ++redirects) {
        auto [base, target] = split_url(url);
        Request req =
            make_request(http::verb::get, base, std::move(target), self->options.user_agent);
        // A download has its connection to itself: nothing of a body that
        // stopped early can be mistaken for the next answer.
        req.keep_alive(false);
        const auto conn = co_await self->open(base, limits.deadline);
        std::optional<std::string> location;
        FileResponse answer = co_await conn->through([&](auto& stream) {
            return self->download(stream, base, req, file, progress, limits, location);
        });
        if (!location) {
            // The address that gave the final answer, which after redirects is not the one asked
            // for.
            answer.url = std::move(url);
            co_return answer;
        }
        if (redirects == most_redirects)
            throw HttpClientError(base.host + " redirected more than " +
                                  std::to_string(most_redirects) + " times");
        // Only on to another web address: a file:// one (or any other) would
        // let the service pick a file of this computer.
        if (const auto scheme = scheme_of(*location);
            scheme && *scheme != "http" && *scheme != "https") {
            const bool slashes =
                std::string_view(*location).substr(scheme->size() + 1).starts_with("//");
            throw HttpClientError(base.host + " redirected to a " + *scheme +
                                  (slashes ? "://" : ":") +
                                  " address, which Wandrel does not follow");
        }
        std::string next = follow_location(url, *location);
        // An http address may lead to https, but never back: once a hop uses TLS, the rest of the
        // chain must too.
        if (base.tls && !next.starts_with("https://"))
            throw HttpClientError(base.host +
                                  " redirected to an address without https://, which is refused");
        url = std::move(next);
    }
}

HttpClient::HttpClient(asio::any_io_executor executor, HttpClientOptions options)
    : impl_(std::make_shared<Impl>(std::move(executor), std::move(options))) {}

HttpClient::~HttpClient() = default;

// Runs on the client's loop, while the result or exception comes back to the coroutine that awaits
// it.
awaitable<FileResponse> HttpClient::get_to_file(std::string url, std::filesystem::path file,
                                                BodyProgress progress, FileLimits limits) {
    return asio::co_spawn(impl_->executor,
                          Impl::get_to_file(impl_, std::move(url), std::move(file),
                                            std::move(progress), std::move(limits)),
                          use_awaitable);
}

// `target` goes out as given, after the prefix: "/api" and "/v1?q=a" ask for "/api/v1?q=a". It has
// to start with "/" and be encoded already, for which url_encode and query_string serve.
awaitable<ClientResponse> HttpClient::get(const ServiceBase& base, std::string target) {
    Request req =
        make_request(http::verb::get, base, base.prefix + target, impl_->options.user_agent);
    req.set(http::field::accept, "application/json");
    return asio::co_spawn(impl_->executor, Impl::send(impl_, base, std::move(req)), use_awaitable);
}

awaitable<ClientResponse> HttpClient::post(std::string url, std::string content_type,
                                           std::string body, ClientHeaders headers) {
    return asio::co_spawn(impl_->executor,
                          Impl::post(impl_, std::move(url), std::move(content_type),
                                     std::move(body), std::move(headers)),
                          use_awaitable);
}

}  // namespace wandrel::server
