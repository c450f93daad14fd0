#pragma once

#include <string>
#include <string_view>

#include <nlohmann/json_fwd.hpp>

namespace wandrel::server {

struct HttpResponse {
    unsigned status = 200;
    std::string content_type = "application/json";
    std::string body;
};

// The shapes every answer of the server takes, whichever room gives it. A
// success is JSON with status 200; a failure is one of two shapes: the error
// envelope {"ok": false, "error": text} (400 for a failed action, 409 for a
// change made on a stale list), or {"detail": text} for a request that does
// not fit its record or is refused before any route sees it, a place search
// whose service failed (502) and what nobody foresaw (500).
HttpResponse json_reply(const nlohmann::ordered_json& value, unsigned status = 200);
// JSON written as text already (long lists of points, the state).
HttpResponse json_text_reply(std::string text, unsigned status = 200);
// {"ok": true}
HttpResponse ok_reply();
HttpResponse envelope_reply(std::string_view error, unsigned status = 400);
HttpResponse detail_reply(std::string_view detail, unsigned status);

}  // namespace wandrel::server
