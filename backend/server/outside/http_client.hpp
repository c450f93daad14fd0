#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <limits>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/system/error_code.hpp>

namespace wandrel::server {

// Where an outside service lives: scheme, host, port and an optional path
// prefix ("https://router.example/osrm" serves its paths below /osrm).
struct ServiceBase {
    bool tls = true;
    std::string host;
    unsigned short port = 443;
    std::string prefix;

    // Throws std::invalid_argument for anything but http:// or https:// URLs.
    static ServiceBase parse(std::string_view url);
};

// A request to an outside service that failed: no connection, a time
// limit, a refused certificate. The text says which, for people.
struct HttpClientError : std::runtime_error {
    using std::runtime_error::runtime_error;
    static HttpClientError timeout(const std::string& text) {
        HttpClientError e(text);
        e.timed_out = true;
        return e;
    }
    static HttpClientError failed(const std::string& text, boost::system::error_code code) {
        HttpClientError e(text);
        e.code = code;
        return e;
    }
    bool timed_out = false;
    // The network's own reason, when there was one (refused, no such host,
    // certificate), for callers that word it for people themselves.
    boost::system::error_code code;
};

struct ClientResponse {
    unsigned status = 0;
    std::string body;
};

// The answer to a GET whose body went into a file.
struct FileResponse {
    unsigned status = 0;
    // As the service announced it, when it did.
    std::optional<std::uint64_t> content_length;
    // Body bytes written to the file; only a 2xx body is kept.
    std::uint64_t received = 0;
    // Bytes that came after the announced length: an honest service sends none.
    std::uint64_t surplus = 0;
    // Why the body ended before its end, when it did: the service sent
    // nothing for a phase limit, closed the connection, sent more than the
    // limits allow (an answer that announces so is not written at all), or
    // was still sending at the deadline.
    enum class Cut { none, stalled, closed, too_big, overdue };
    Cut cut = Cut::none;
    // The address that answered, after redirects.
    std::string url;
};

// One piece of a body, as it was written to its file.
struct BodyPiece {
    std::string_view bytes;
    std::uint64_t done = 0;  // with these
    std::optional<std::uint64_t> total;
};
using BodyProgress = std::function<void(const BodyPiece&)>;

// Bounds on one get_to_file, for bodies from a service that may not be kind.
struct FileLimits {
    // The most body bytes written (Cut::too_big past it).
    std::uint64_t max_bytes = std::numeric_limits<std::uint64_t>::max();
    // When the whole answer must be in, redirects included: no wait lasts
    // past it, and a body still arriving then is cut there (Cut::overdue).
    std::chrono::steady_clock::time_point deadline = std::chrono::steady_clock::time_point::max();
    // Called with the head of a 2xx answer whose body fits max_bytes, before
    // anything is written; may throw to refuse it (no room on the disk, say).
    std::function<void(const FileResponse&)> before_body;
};

// Header lines added to a request, name and value; each replaces any header
// of that name the client would send otherwise (User-Agent, say).
using ClientHeaders = std::vector<std::pair<std::string, std::string>>;

struct HttpClientOptions {
    // Each phase: resolving and connecting, the TLS handshake, sending, and
    // waiting for the answer.
    std::chrono::steady_clock::duration phase_limit = std::chrono::seconds(12);
    std::string user_agent = "Wandrel/1.0 (personal location tool)";
    // PEM certificates trusted besides the system's (tests bring their own
    // authority this way); empty in the program.
    std::string extra_ca_pem;
};

// The one client for outside web services, plain http:// or https://. Runs
// on the loop of its executor and never blocks it (a coroutine on another
// executor may await it too); keeps idle connections per host for reuse;
// follows redirects only in get_to_file; checks certificates against the
// system's trust store, which is read on the first https:// request, not
// before.
//
// Any status comes back as an answer; HttpClientError is thrown when there
// is none: a bad address, no connection, a refused certificate, or a phase
// (looking up and connecting, the TLS handshake, sending, the answer) that
// passes options.phase_limit.
class HttpClient {
  public:
    HttpClient(boost::asio::any_io_executor executor, HttpClientOptions options = {});
    ~HttpClient();

    // GET base.prefix + target (a path with its query, already encoded),
    // with Accept: application/json.
    boost::asio::awaitable<ClientResponse> get(const ServiceBase& base, std::string target);

    // POST `body` as `content_type` to `url` (http:// or https://, with its
    // path and query, already encoded); `headers` are added. A request that
    // fails on a reused connection before any answer is sent once more on a
    // new one, as GET does. Throws HttpClientError as above, also for a URL
    // that is not http:// or https://.
    boost::asio::awaitable<ClientResponse> post(std::string url, std::string content_type,
                                                std::string body, ClientHeaders headers = {});

    // GET `url` (http:// or https://) and write a 2xx body into `file` as it
    // arrives (created or emptied first; other statuses leave it alone), for
    // bodies too big to hold. Follows up to 5 redirects but never from
    // https:// to http://, nor to any other kind of address; the phase limit
    // bounds each wait for more of the body, `limits` the whole. `progress`
    // is called on the client's loop after each piece is written. Throws
    // HttpClientError when no answer came (as GET does, and for a redirect
    // it refuses), std::system_error when the file cannot be written; a body
    // that ends early comes back with `cut` set. Cancelled through the
    // awaiting coroutine's cancellation slot, the connection is dropped and
    // the operation ends at once.
    boost::asio::awaitable<FileResponse> get_to_file(std::string url, std::filesystem::path file,
                                                     BodyProgress progress = {},
                                                     FileLimits limits = {});

    struct Impl;

  private:
    std::shared_ptr<Impl> impl_;
};

// Percent-encodes a query value: everything but A-Z a-z 0-9 - . _ ~.
std::string url_encode(std::string_view value);
// name=value pairs in order, values encoded, joined by '&'.
std::string query_string(const std::vector<std::pair<std::string, std::string>>& params);

}  // namespace wandrel::server
