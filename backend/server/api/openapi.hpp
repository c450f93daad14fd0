#pragma once

#include <boost/asio/awaitable.hpp>
#include <nlohmann/json_fwd.hpp>

#include "backend/server/api/api.hpp"
#include "backend/server/shared/records.hpp"

namespace wandrel::server {

// The API described as an OpenAPI 3.1 document: every route of the route
// table with the record its body must fit, its answers and the live
// channel's messages.
nlohmann::ordered_json openapi_document();

// The JSON Schema a request record's fields make.
nlohmann::ordered_json record_schema(RecordSpec fields);

// The document, written once.
boost::asio::awaitable<HttpResponse> api_openapi(ApiCall&);

}  // namespace wandrel::server
