/*
 * Settles from a request's read outcome, headers, method and target whether it is answered at once
 * with an error. refusal() takes its checks in a fixed order and the first that fails gives the
 * answer, so later checks may rely on earlier ones. The helpers compare against an OwnAddress that
 * at_port() builds, and no state is kept between requests.
 */
#include "backend/server/transport/request_refusal.hpp"
#include "backend/server/shared/answers.hpp"

#include <algorithm>
#include <cctype>

#include <boost/beast/websocket/rfc6455.hpp>

namespace wandrel::server {

namespace http = boost::beast::http;

namespace {

// A body is read only as JSON: a page elsewhere can send a form or plain
// text here without asking first, but not JSON.
bool is_json(std::string_view content_type) {
    // "Application/JSON ; charset=utf-8" is cut to "Application/JSON " here, then trimmed, then
    // matched without regard to case.
    content_type = content_type.substr(0, content_type.find(';'));
    while (!content_type.empty() && (content_type.back() == ' ' || content_type.back() == '\t'))
        content_type.remove_suffix(1);
    constexpr std::string_view JSON = "application/json";
    // Only the left character is lowered, so JSON must stay lower-case. Passing both ends compares
    // lengths too: "application/jsonp" fails.
    return std::equal(
        content_type.begin(), content_type.end(), JSON.begin(), JSON.end(),
        [](char a, char b) { return std::tolower(static_cast<unsigned char>(a)) == b; });
}

bool host_allowed(const ParsedRequest& req, const OwnAddress& own) {
    const auto host = req[http::field::host];
    return host == own.hosts[0] || host == own.hosts[1];
}

// No Origin at all passes, as clients other than browsers seldom send one; "null" does not.
bool origin_allowed(const ParsedRequest& req, const OwnAddress& own) {
    const auto it = req.find(http::field::origin);
    return it == req.end() || it->value() == own.origins[0] || it->value() == own.origins[1];
}

Refusal refused(unsigned status, std::string_view detail) {
    return {detail_reply(detail, status)};
}

Refusal refused_unread(unsigned status, std::string_view detail) {
    return {detail_reply(detail, status), true};
}

}  // namespace

OwnAddress OwnAddress::at_port(unsigned short port) {
    const std::string p = std::to_string(port);
    OwnAddress own;
    own.hosts = {"127.0.0.1:" + p, "localhost:" + p};
    own.origins = {"http://" + own.hosts[0], "http://" + own.hosts[1]};
    return own;
}

bool is_page_path(std::string_view path) {
    return path == "/" || path.starts_with("/static/");
}

std::optional<Refusal> refusal(const ParsedRequest& req, RequestRead read, const OwnAddress& own) {
    switch (read) {
        case RequestRead::whole:
            break;
        case RequestRead::over_budget:
            return refused_unread(503, "Too many unfinished requests: try again");
        case RequestRead::body_too_large:
            return refused_unread(413, "Request body too large");
        case RequestRead::head_too_large:
            // The parser hands over the request line once it has it: without
            // a target, the line alone did not fit.
            if (req.target().empty())
                return refused_unread(414, "URI Too Long");
            return refused_unread(431, "Request Header Fields Too Large");
    }
    // Which of two Host headers a proxy on the way read is anyone's guess.
    if (req.count(http::field::host) > 1)
        return refused(400, "Bad Request");
    if (!host_allowed(req, own))
        return refused(421, "Misdirected Request");
    // An upgrade is itself a GET, so reads_only alone would let it past the Origin check.
    const bool upgrade = boost::beast::websocket::is_upgrade(req);
    const bool reads_only = req.method() == http::verb::get || req.method() == http::verb::head;
    if ((upgrade || !reads_only) && !origin_allowed(req, own))
        return refused(403, "Forbidden");
    if (upgrade) {
        // The whole target is compared, so "/ws?x=1" gets 404 as well.
        if (req.target() != "/ws")
            return refused(404, "Not Found");
        return std::nullopt;
    }
    // A POST without a body needs no content type.
    if (!req.body().empty() && !is_json(req[http::field::content_type]))
        return refused(415, "Unsupported Media Type");
    const std::string_view target = req.target();
    // The query is cut first: "/static/a.js?v=2" is judged as "/static/a.js".
    if (is_page_path(target.substr(0, target.find('?'))) && !reads_only)
        return refused(405, "Method Not Allowed");
    return std::nullopt;
}

}  // namespace wandrel::server
