#pragma once

#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "backend/server/shared/answers.hpp"

namespace wandrel::server {

struct HttpRequest {
    std::string method;  // "GET", "POST", ...
    std::string path;    // without the query
    std::string query;
    std::string body;
    std::vector<std::string> params;  // the {name} segments of the matched route
};

using Handler = std::function<boost::asio::awaitable<HttpResponse>(HttpRequest&)>;

// Routes by method and path; a pattern segment written {name} matches any
// one segment and is handed to the handler in `params`.
class Router {
  public:
    void add(std::string method, std::string pattern, Handler handler);

    struct Match {
        const Handler* handler = nullptr;
        bool path_known = false;  // some route has this path, with another method
    };
    Match match(std::string_view method, std::string_view path,
                std::vector<std::string>& params) const;

  private:
    struct Route {
        std::string method;
        std::vector<std::string> segments;
        Handler handler;
    };
    std::vector<Route> routes_;
};

// One live WebSocket connection as the application sees it.
class WsPeer {
  public:
    virtual ~WsPeer() = default;
    // Queues one text message; false when the peer is closed or has fallen
    // too far behind (it is then being closed). Each message carries the
    // whole state, so a peer that is behind may be sent only the newest.
    virtual bool send(std::shared_ptr<const std::string> message) = 0;
    virtual void close() = 0;
};

struct HttpServerOptions {
    std::string static_root;  // the interface's folder
    std::size_t body_limit = 16 * 1024 * 1024;
    // Reading one whole request, and writing one answer or one live message,
    // may take no longer than this; the connection is closed then.
    std::chrono::milliseconds io_limit{std::chrono::seconds(30)};
    // A peer whose unsent messages pass either bound is dropped.
    std::size_t ws_queue_messages = 64;
    std::size_t ws_queue_bytes = 16 * 1024 * 1024;
    // What the system may hold for a live peer that has stopped reading.
    // Left to itself it grows to megabytes, which a peer fills for seconds
    // before a write stalls and io_limit starts to count. Much less, and a
    // state with a long route waits in the queues, to 200 readers at once.
    std::size_t ws_send_buffer_bytes = 256 * 1024;
    // Once a peer's waiting messages pass this, only the newest is kept.
    std::size_t ws_coalesce_bytes = 256 * 1024;
    // All peers' queued messages together (each shared one counted once); past
    // it the peers furthest behind are dropped.
    std::size_t ws_total_bytes = 64 * 1024 * 1024;
    // What all connections hold of requests and live messages they have not
    // finished sending; past it the one holding most is refused.
    std::size_t unfinished_total_bytes = 32 * 1024 * 1024;
};

}  // namespace wandrel::server
