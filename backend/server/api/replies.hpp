#pragma once

#include <exception>
#include <string>
#include <string_view>

#include <nlohmann/json_fwd.hpp>

#include "backend/server/transport/http.hpp"

namespace wandrel::server {

// Every answer of the API is built here. A success is JSON with status 200;
// a failure is one of two shapes: the error envelope {"ok": false, "error":
// text} (400 for a failed action, 409 for a change made on a stale list), or
// {"detail": text} for a request that does not fit its record (422), a place
// search whose service failed (502) and what nobody foresaw (500).
HttpResponse json_reply(const nlohmann::ordered_json& value, unsigned status = 200);
// JSON written as text already (long lists of points, the state).
HttpResponse json_text_reply(std::string text, unsigned status = 200);
// {"ok": true}
HttpResponse ok_reply();
HttpResponse envelope_reply(std::string_view error, unsigned status = 400);
HttpResponse detail_reply(std::string_view detail, unsigned status);

// The answer to a handler's failure.
HttpResponse failure_reply(std::exception_ptr failure);

}  // namespace wandrel::server
