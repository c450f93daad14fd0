#pragma once

#include <array>
#include <optional>
#include <string>
#include <string_view>

#include <boost/beast/http/message.hpp>
#include <boost/beast/http/string_body.hpp>

#include "backend/server/transport/http.hpp"

namespace wandrel::server {

// A request as it came off the wire, before the application's view of it.
using ParsedRequest = boost::beast::http::request<boost::beast::http::string_body>;

// What Host and Origin may say: this server's own address, by number or by
// name.
struct OwnAddress {
    std::array<std::string, 2> hosts;    // 127.0.0.1:port, localhost:port
    std::array<std::string, 2> origins;  // the same after http://
    static OwnAddress at_port(unsigned short port);
};

// How reading a request ended, as far as its answer cares.
enum class RequestRead {
    whole,
    over_budget,     // cut for the budget of all connections' unfinished input
    body_too_large,  // past the body limit
    head_too_large,  // request line and headers past their limit
};

struct Refusal {
    HttpResponse answer;
    // The request was not read to its end: the answer goes out alone and
    // the connection closes.
    bool unread = false;
};

// The answer a request gets before any route sees it, or nothing when it
// may go on: a request not read whole, a foreign or doubled Host, a foreign
// Origin on anything that changes state or opens a live connection, an
// upgrade elsewhere than /ws, a body that is not JSON, a page file asked
// for with a method other than GET or HEAD.
std::optional<Refusal> refusal(const ParsedRequest& req, RequestRead read, const OwnAddress& own);

// Whether a path is the interface's own: the page or a file below /static/.
bool is_page_path(std::string_view path);

}  // namespace wandrel::server
