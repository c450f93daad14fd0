// The API: every route with its method, path, the record its body must fit
// and the endpoint that answers it.
#include "backend/server/api_routes.hpp"

#include <exception>
#include <utility>

#include "backend/server/api.hpp"
#include "backend/server/device_endpoints.hpp"
#include "backend/server/live_state.hpp"
#include "backend/server/place_search.hpp"
#include "backend/server/records.hpp"
#include "backend/server/replies.hpp"
#include "backend/server/report_endpoints.hpp"
#include "backend/server/route_endpoints.hpp"
#include "backend/server/setup_endpoints.hpp"
#include "backend/server/store_endpoints.hpp"

namespace wandrel::server {

using boost::asio::awaitable;
using nlohmann::ordered_json;

namespace {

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

constexpr BodyRecord NO_BODY{};
constexpr BodyRecord OPTIONS{BodyRecord::Kind::options};
constexpr BodyRecord PHONE{BodyRecord::Kind::phone};
constexpr BodyRecord fields(RecordSpec spec) {
    return {BodyRecord::Kind::fields, spec};
}
constexpr BodyRecord route(RecordSpec head) {
    return {BodyRecord::Kind::route, head};
}

struct ApiRoute {
    const char* method;
    const char* path;
    BodyRecord body;
    ApiHandler handler;
};

std::vector<ApiRoute> api_table(const ApiGroups& g) {
    return {
        {"GET", "/api/state", NO_BODY, endpoint(g.live, &LiveState::api_state)},
        {"GET", "/api/devices", NO_BODY, endpoint(g.device, &DeviceEndpoints::api_devices)},
        {"POST", "/api/connect", OPTIONS, endpoint(g.device, &DeviceEndpoints::api_connect)},
        {"POST", "/api/disconnect", PHONE, endpoint(g.device, &DeviceEndpoints::api_disconnect)},
        {"POST", "/api/teleport", fields(TELEPORT_REQ),
         endpoint(g.device, &DeviceEndpoints::api_teleport)},
        {"POST", "/api/restore", PHONE, endpoint(g.device, &DeviceEndpoints::api_restore)},
        {"POST", "/api/joystick", fields(JOY_REQ),
         endpoint(g.device, &DeviceEndpoints::api_joystick)},
        {"POST", "/api/steer", fields(STEER_REQ), endpoint(g.device, &DeviceEndpoints::api_steer)},
        {"POST", "/api/speed", fields(SPEED_REQ), endpoint(g.device, &DeviceEndpoints::api_speed)},
        {"POST", "/api/pause", fields(PAUSE_REQ), endpoint(g.device, &DeviceEndpoints::api_pause)},
        {"POST", "/api/stop", PHONE, endpoint(g.device, &DeviceEndpoints::api_stop)},
        {"POST", "/api/realism", fields(REALISM_REQ),
         endpoint(g.device, &DeviceEndpoints::api_realism)},
        {"POST", "/api/select", fields(SELECT_REQ),
         endpoint(g.device, &DeviceEndpoints::api_select)},
        {"POST", "/api/follow", fields(FOLLOW_REQ),
         endpoint(g.device, &DeviceEndpoints::api_follow)},
        {"GET", "/api/store", NO_BODY, endpoint(g.store, &StoreEndpoints::api_store)},
        {"POST", "/api/favourites", fields(FAVOURITE),
         endpoint(g.store, &StoreEndpoints::api_fav_add)},
        {"DELETE", "/api/favourites/{idx}", NO_BODY,
         endpoint(g.store, &StoreEndpoints::api_fav_del)},
        {"POST", "/api/routes", route(SAVED_ROUTE),
         endpoint(g.store, &StoreEndpoints::api_route_save)},
        {"DELETE", "/api/routes/{idx}", NO_BODY, endpoint(g.store, &StoreEndpoints::api_route_del)},
        {"DELETE", "/api/history", NO_BODY, endpoint(g.store, &StoreEndpoints::api_history_clear)},
        {"GET", "/api/setup", NO_BODY, endpoint(g.setup, &SetupEndpoints::api_setup)},
        {"POST", "/api/setup/developer-mode", OPTIONS,
         endpoint(g.setup, &SetupEndpoints::api_setup_developer_mode)},
        {"POST", "/api/setup/disk-image", OPTIONS,
         endpoint(g.setup, &SetupEndpoints::api_setup_disk_image)},
        {"POST", "/api/setup/disk-image/cancel", NO_BODY,
         endpoint(g.setup, &SetupEndpoints::api_setup_disk_image_cancel)},
        {"GET", "/api/report", NO_BODY, endpoint(g.report, &ReportEndpoints::api_report)},
        {"GET", "/api/search", NO_BODY, endpoint(g.search, &PlaceSearch::api_search)},
        {"GET", "/api/reverse", NO_BODY, endpoint(g.search, &PlaceSearch::api_reverse)},
        {"POST", "/api/route", route(ROUTE_REQ), endpoint(g.routes, &RouteEndpoints::api_route)},
        {"POST", "/api/preview_route", route(ROUTE_REQ),
         endpoint(g.routes, &RouteEndpoints::api_preview_route)},
    };
}

ordered_json checked_body(const BodyRecord& record, std::string_view body) {
    switch (record.kind) {
        case BodyRecord::Kind::none:
            return nullptr;
        case BodyRecord::Kind::fields:
            return validate_body(body, record.fields);
        case BodyRecord::Kind::route:
            return validate_route_body(body, record.fields);
        case BodyRecord::Kind::phone:
            try {
                const ordered_json named = body.empty() ? ordered_json(nullptr) : parse_body(body);
                if (named.is_object())
                    return named;
            } catch (const ValidationError&) {
            }
            return ordered_json::object();
        case BodyRecord::Kind::options:
            break;
    }
    ordered_json options = body.empty() ? ordered_json(nullptr) : parse_body(body);
    if (options.is_null())
        options = ordered_json::object();
    if (!options.is_object())
        throw ValidationError("body: a JSON object is required");
    return options;
}

// Checks the body, runs the endpoint; a failure of either becomes its
// answer in one place.
awaitable<HttpResponse> answer(BodyRecord record, ApiHandler handler, HttpRequest& request) {
    std::exception_ptr failure;
    try {
        ApiCall call{request, checked_body(record, request.body)};
        co_return co_await handler(call);
    } catch (...) {
        failure = std::current_exception();
    }
    co_return failure_reply(failure);
}

}  // namespace

void add_api_routes(Router& router, const ApiGroups& groups) {
    for (ApiRoute& r : api_table(groups)) {
        // Not a coroutine itself: the Router's copy of this lambda may be
        // gone before the request is answered.
        router.add(r.method, r.path,
                   [record = r.body, handler = std::move(r.handler)](HttpRequest& request) {
                       return answer(record, handler, request);
                   });
    }
}

}  // namespace wandrel::server
