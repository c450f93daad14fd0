#pragma once

#include <span>
#include <string_view>

#include "backend/server/api/api.hpp"
#include "backend/server/shared/records.hpp"
#include "backend/server/transport/http.hpp"

namespace wandrel::server {

class DeviceEndpoints;
class LiveChannel;
class LiveDocument;
class PlaceSearch;
class ReportEndpoints;
class RouteEndpoints;
class SetupEndpoints;
class StoreEndpoints;

// The endpoint groups the API is made of.
struct ApiGroups {
    LiveDocument& state;
    LiveChannel& live;
    DeviceEndpoints& device;
    RouteEndpoints& routes;
    PlaceSearch& search;
    StoreEndpoints& store;
    SetupEndpoints& setup;
    ReportEndpoints& report;
};

// What a route's body must be before its endpoint runs.
struct BodyRecord {
    enum class Kind {
        none,     // read by nobody
        fields,   // exactly the record's fields
        route,    // the record's fields and the route settings
        options,  // optional; any JSON object (a missing body or null is {})
        phone,    // optional {"udid": ...}; anything else reads as {}, as it did
                  // before a phone could be named
    };
    Kind kind = Kind::none;
    RecordSpec fields = {};
};

// A parameter of the URL query a route reads.
struct QueryParam {
    std::string_view name;
    bool number;  // else text
    bool required;
};

// The refusals a route may answer beside a misfit request (422) and what
// nobody foresaw (500).
enum Refusal : unsigned {
    REFUSES_NOTHING = 0,
    REFUSES_ACTION = 1,          // 400: the phone, the mover or the store failed it
    REFUSES_STALE_LIST = 2,      // 409: a list changed since the page read it
    REFUSES_SERVICE_FAILURE = 4  // 502: an outside service failed
};

struct ApiRoute {
    const char* method;
    const char* path;
    BodyRecord body;
    ApiHandler (*bind)(const ApiGroups&);
    std::string_view summary;
    std::span<const QueryParam> query;
    // The document's component its success answer fits.
    std::string_view answer;
    unsigned refusals;
};

// Every route of the API: the one table of them.
std::span<const ApiRoute> api_route_table();

// Puts every route of the API on `router`.
void add_api_routes(Router& router, const ApiGroups& groups);

}  // namespace wandrel::server
