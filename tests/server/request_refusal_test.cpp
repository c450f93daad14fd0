/*
 * Checks the decision taken on a request before it reaches its route: let it go on, or refuse it
 * with a given status. Each row describes a request by method, target, headers and body, together
 * with how its reading ended. The loop builds a Beast request from the row, calls refusal with the
 * server's own address and compares the outcome. No socket is opened, so a row can pair any
 * request with any result of reading.
 */
#include "backend/server/transport/request_refusal.hpp"

#include <gtest/gtest.h>

#include <string>
#include <utility>
#include <vector>

#include <boost/beast/http.hpp>

namespace {

namespace http = boost::beast::http;
using wandrel::server::OwnAddress;
using wandrel::server::ParsedRequest;
using wandrel::server::refusal;
using wandrel::server::RequestRead;

using Headers = std::vector<std::pair<http::field, std::string>>;

// The port here and in ORIGIN must be the one given to OwnAddress::at_port in the test, or the
// rows that should go on would be refused as foreign.
constexpr const char* HOST = "127.0.0.1:8123";
constexpr const char* ORIGIN = "http://127.0.0.1:8123";

// A complete handshake with its Host, so a row that adds an Origin differs from a good upgrade in
// that one header alone.
const Headers UPGRADE_TO_WS = {{http::field::host, HOST},
                               {http::field::upgrade, "websocket"},
                               {http::field::connection, "Upgrade"},
                               {http::field::sec_websocket_key, "dGhlIHNhbXBsZSBub25jZQ=="},
                               {http::field::sec_websocket_version, "13"}};

// Takes the headers by value, so the shared lists stay as they are. It appends and does not
// replace: giving it a name already present yields that header twice, which is how the row with
// two Hosts is made.
Headers with(Headers headers, http::field name, std::string value) {
    headers.emplace_back(name, std::move(value));
    return headers;
}

struct Case {
    const char* what;
    http::verb method;
    const char* target;
    Headers headers;
    std::string body;
    // How the reading of the request ended. Anything but whole means it was cut short, and those
    // rows expect their refusal whatever the rest of the request says.
    RequestRead read;
    unsigned status;  // 0: the request goes on to its route
    // Whether the refusal must be marked as leaving input unread. It is true in exactly the four
    // rows whose reading was cut short.
    bool unread;
};

TEST(RequestRefusal, AnswersEachRequestThatMayNotGoOnAndOnlyThose) {
    const Headers host = {{http::field::host, HOST}};
    const Headers json = with(host, http::field::content_type, "application/json");
    const RequestRead whole = RequestRead::whole;
    // The first group must go on to its route, the second was not read whole, and the third was
    // read but may not go on. Where two rows look alike, the difference is the point:
    // head_too_large gives 431 when the target is known and 414 when it is empty, and an upgrade
    // passes at /ws but gets 404 at /api/state.
    const Case cases[] = {
        {"a plain read", http::verb::get, "/api/state", host, "", whole, 0, false},
        {"by name",
         http::verb::get,
         "/",
         {{http::field::host, "localhost:8123"}},
         "",
         whole,
         0,
         false},
        {"the page by HEAD", http::verb::head, "/static/app.js", host, "", whole, 0, false},
        {"JSON from its own page", http::verb::post, "/api/move",
         with(json, http::field::origin, ORIGIN), "{}", whole, 0, false},
        {"JSON with no Origin", http::verb::post, "/api/move", json, "{}", whole, 0, false},
        {"JSON with a charset, any case", http::verb::post, "/api/move",
         with(host, http::field::content_type, "Application/JSON ; charset=utf-8"), "{}", whole, 0,
         false},
        {"a POST without a body", http::verb::post, "/api/stop", host, "", whole, 0, false},
        {"the live state", http::verb::get, "/ws", with(UPGRADE_TO_WS, http::field::origin, ORIGIN),
         "", whole, 0, false},

        {"over the budget", http::verb::post, "/api/move", json, "", RequestRead::over_budget, 503,
         true},
        {"a body too large", http::verb::post, "/api/move", json, "", RequestRead::body_too_large,
         413, true},
        {"headers too large",
         http::verb::get,
         "/api/state",
         {},
         "",
         RequestRead::head_too_large,
         431,
         true},
        {"a request line too long",
         http::verb::get,
         "",
         {},
         "",
         RequestRead::head_too_large,
         414,
         true},

        {"no Host", http::verb::get, "/api/state", {}, "", whole, 421, false},
        {"a foreign Host",
         http::verb::get,
         "/api/state",
         {{http::field::host, "evil.test:8123"}},
         "",
         whole,
         421,
         false},
        {"another port",
         http::verb::get,
         "/",
         {{http::field::host, "127.0.0.1:8124"}},
         "",
         whole,
         421,
         false},
        {"two Hosts", http::verb::get, "/api/state", with(host, http::field::host, HOST), "", whole,
         400, false},
        {"a foreign Origin's POST", http::verb::post, "/api/move",
         with(json, http::field::origin, "http://evil.test"), "{}", whole, 403, false},
        {"a foreign Origin's DELETE", http::verb::delete_, "/api/places/1",
         with(host, http::field::origin, "null"), "", whole, 403, false},
        {"a foreign Origin's live state", http::verb::get, "/ws",
         with(UPGRADE_TO_WS, http::field::origin, "http://evil.test"), "", whole, 403, false},
        {"an upgrade elsewhere", http::verb::get, "/api/state", UPGRADE_TO_WS, "", whole, 404,
         false},
        {"a form", http::verb::post, "/api/move",
         with(host, http::field::content_type, "application/x-www-form-urlencoded"), "a=1", whole,
         415, false},
        {"a body without a type", http::verb::post, "/api/move", host, "{}", whole, 415, false},
        {"a JSON look-alike", http::verb::post, "/api/move",
         with(host, http::field::content_type, "application/jsonp"), "{}", whole, 415, false},
        {"a POST to the page", http::verb::post, "/", host, "", whole, 405, false},
        {"a PUT to a page file", http::verb::put, "/static/app.js?v=2", host, "", whole, 405,
         false},
    };
    const OwnAddress own = OwnAddress::at_port(8123);
    for (const Case& c : cases) {
        // The 11 is Beast's way of writing HTTP/1.1.
        ParsedRequest req{c.method, c.target, 11};
        // insert keeps a repeated header, where set would replace the first one and the row with
        // two Hosts would lose its meaning.
        for (const auto& [name, value] : c.headers)
            req.insert(name, value);
        // No Content-Length is added, so the 415 for a body without a type has to come from the
        // body itself.
        req.body() = c.body;
        const auto refused = refusal(req, c.read, own);
        if (c.status == 0) {
            EXPECT_FALSE(refused) << c.what << ": refused with " << refused->answer.status;
            continue;
        }
        // Stops the test here when nothing was refused, as the lines below dereference the result.
        ASSERT_TRUE(refused) << c.what;
        EXPECT_EQ(refused->answer.status, c.status) << c.what;
        EXPECT_EQ(refused->unread, c.unread) << c.what;
        EXPECT_EQ(refused->answer.content_type, "application/json") << c.what;
    }
}

}  // namespace
