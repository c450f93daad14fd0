// The API: every route with its method, path, the record its body must fit,
// the endpoint that answers it and what the API's document says of it.
#include "backend/server/api/api_routes.hpp"

#include <exception>
#include <string_view>
#include <tuple>
#include <type_traits>
#include <utility>

#include "backend/server/api/api.hpp"
#include "backend/server/api/device_endpoints.hpp"
#include "backend/server/api/openapi.hpp"
#include "backend/server/api/replies.hpp"
#include "backend/server/api/report_endpoints.hpp"
#include "backend/server/api/route_endpoints.hpp"
#include "backend/server/api/setup_endpoints.hpp"
#include "backend/server/api/store_endpoints.hpp"
#include "backend/server/live/live_channel.hpp"
#include "backend/server/live/live_document.hpp"
#include "backend/server/outside/place_search.hpp"
#include "backend/server/shared/records.hpp"

namespace wandrel::server {

using boost::asio::awaitable;
using nlohmann::ordered_json;

namespace {

constexpr BodyRecord NO_BODY{};
constexpr BodyRecord OPTIONS{BodyRecord::Kind::options};
constexpr BodyRecord PHONE{BodyRecord::Kind::phone};
// The record is kept as a view, so the field array behind it must live as long as the route table
// and the handlers made from it.
constexpr BodyRecord fields(RecordSpec record) {
    return {BodyRecord::Kind::fields, record};
}
// Only the head is given here. The route settings are common to these routes, and the document's
// side adds them to the head in route_fields.
constexpr BodyRecord route(RecordSpec head) {
    return {BodyRecord::Kind::route, head};
}

constexpr std::span<const QueryParam> NO_QUERY{};
// The two flags are number, then required: q is a text that must be there, while lat and lon are
// numbers that may be left out.
constexpr QueryParam SEARCH_QUERY[] = {
    {"q", false, true}, {"lat", true, false}, {"lon", true, false}};
constexpr QueryParam REVERSE_QUERY[] = {{"lat", true, true}, {"lon", true, true}};
constexpr QueryParam SETUP_QUERY[] = {{"udid", false, false}};
// What the page believes it deletes: a list changed since is refused.
constexpr QueryParam FAVOURITE_QUERY[] = {{"label", false, false}};
constexpr QueryParam SAVED_ROUTE_QUERY[] = {{"name", false, false}};

constexpr unsigned ACTION = REFUSES_ACTION;
// Both bits are set, 1 | 2 = 3, so a route that can refuse a stale list is also described with the
// 400 of a failed action.
constexpr unsigned STALE = REFUSES_ACTION | REFUSES_STALE_LIST;
constexpr unsigned SERVICE = REFUSES_SERVICE_FAILURE;
constexpr unsigned NONE = REFUSES_NOTHING;

// Left undefined on purpose of the specialisation below: a type that is not a plain member
// function pointer stops the build instead of giving a wrong group.
template <typename>
struct MemberOfTrait;
// Takes the class out of a member pointer's type: for &DeviceEndpoints::api_stop, Group is
// DeviceEndpoints. A const or noexcept member has another type and does not match.
template <typename Group, typename Answer, typename... Takes>
struct MemberOfTrait<Answer (Group::*)(Takes...)> {
    using type = Group;
};
template <typename Member>
using MemberOf = typename MemberOfTrait<Member>::type;

// An endpoint of one of the groups, bound to it once the groups exist; a
// free function needs none. The live state and the place search know
// nothing of the API's calls: one is asked for its document, the other
// reads the URL query alone.
template <auto member>
ApiHandler on(const ApiGroups& g) {
    // Decided at compile time for each table entry, so the branch that does not fit the pointer is
    // never compiled for it.
    if constexpr (std::is_member_function_pointer_v<decltype(member)>) {
        using Group = MemberOf<decltype(member)>;
        // A tuple of references, searched by type below. Each group type must stand in it exactly
        // once, or std::get does not compile; a new group has to be added here as well as to
        // ApiGroups.
        auto groups =
            std::tie(g.state, g.live, g.device, g.routes, g.search, g.store, g.setup, g.report);
        // The capture refers to the group itself, not to the local tuple or to `g`, which may both
        // be gone when a request comes. The group must therefore outlive the handler.
        return [&group = std::get<Group&>(groups)](ApiCall& call) {
            // The member's own parameters choose the call: the whole ApiCall, the URL query alone,
            // or nothing. The tests must be `if constexpr`, since the calls in the other branches
            // would not compile for this member.
            if constexpr (std::is_invocable_v<decltype(member), Group&, ApiCall&>)
                return (group.*member)(call);
            else if constexpr (std::is_invocable_v<decltype(member), Group&, std::string_view>)
                return (group.*member)(call.request.query);
            else
                return (group.*member)();
        };
    } else {
        // A free function already has the endpoint's signature and becomes the handler as it is.
        return member;
    }
}

// Each entry holds on<...> as a plain function pointer, so the table needs no group to exist;
// add_api_routes calls it later with the real ones. The same rows feed the API's document, in this
// order. The answer column must name a schema listed in openapi.cpp's components: "Ok" becomes a
// reference to "#/components/schemas/Ok", and nothing checks that the name is there.
const ApiRoute API_TABLE[] = {
    {"GET", "/api/state", NO_BODY, on<&LiveDocument::api_state>, "The state document", NO_QUERY,
     "State", NONE},
    {"GET", "/api/devices", NO_BODY, on<&DeviceEndpoints::api_devices>, "The phones attached",
     NO_QUERY, "Devices", ACTION},
    {"POST", "/api/connect", OPTIONS, on<&DeviceEndpoints::api_connect>,
     "Connect a phone (the one named by udid, or the first)", NO_QUERY, "Connected", ACTION},
    {"POST", "/api/disconnect", PHONE, on<&DeviceEndpoints::api_disconnect>, "Disconnect a phone",
     NO_QUERY, "Ok", ACTION},
    {"POST", "/api/teleport", fields(TELEPORT_REQ), on<&DeviceEndpoints::api_teleport>,
     "Put a phone at a place", NO_QUERY, "Ok", ACTION},
    {"POST", "/api/restore", PHONE, on<&DeviceEndpoints::api_restore>,
     "Give a phone (or every phone) its real position back", NO_QUERY, "Ok", ACTION},
    {"POST", "/api/joystick", fields(JOY_REQ), on<&DeviceEndpoints::api_joystick>,
     "Start steering a phone at a speed", NO_QUERY, "Ok", ACTION},
    {"POST", "/api/steer", fields(STEER_REQ), on<&DeviceEndpoints::api_steer>,
     "Steer a phone: heading, moving or not, speed", NO_QUERY, "Ok", ACTION},
    {"POST", "/api/speed", fields(SPEED_REQ), on<&DeviceEndpoints::api_speed>,
     "Set a phone's speed", NO_QUERY, "Ok", ACTION},
    {"POST", "/api/pause", fields(PAUSE_REQ), on<&DeviceEndpoints::api_pause>,
     "Pause or resume a phone's route", NO_QUERY, "Ok", ACTION},
    {"POST", "/api/stop", PHONE, on<&DeviceEndpoints::api_stop>, "Stop a phone's movement",
     NO_QUERY, "Ok", ACTION},
    {"POST", "/api/realism", fields(REALISM_REQ), on<&DeviceEndpoints::api_realism>,
     "Set how much a phone's positions wander, and the seed of their draws", NO_QUERY, "Ok",
     ACTION},
    {"POST", "/api/select", fields(SELECT_REQ), on<&DeviceEndpoints::api_select>,
     "Choose the current phone", NO_QUERY, "Ok", ACTION},
    {"POST", "/api/follow", fields(FOLLOW_REQ), on<&DeviceEndpoints::api_follow>,
     "Make a phone follow another, or stop following", NO_QUERY, "Ok", ACTION},
    {"GET", "/api/store", NO_BODY, on<&StoreEndpoints::api_store>,
     "The favourites, history, saved routes and settings", NO_QUERY, "Store", NONE},
    {"POST", "/api/favourites", fields(FAVOURITE), on<&StoreEndpoints::api_fav_add>,
     "Add a favourite", NO_QUERY, "Favourites", ACTION},
    {"DELETE", "/api/favourites/{idx}", NO_BODY, on<&StoreEndpoints::api_fav_del>,
     "Delete a favourite", FAVOURITE_QUERY, "Favourites", STALE},
    {"POST", "/api/routes", route(SAVED_ROUTE), on<&StoreEndpoints::api_route_save>, "Save a route",
     NO_QUERY, "SavedRoutes", ACTION},
    {"DELETE", "/api/routes/{idx}", NO_BODY, on<&StoreEndpoints::api_route_del>,
     "Delete a saved route", SAVED_ROUTE_QUERY, "SavedRoutes", STALE},
    {"DELETE", "/api/history", NO_BODY, on<&StoreEndpoints::api_history_clear>, "Clear the history",
     NO_QUERY, "History", ACTION},
    {"POST", "/api/favourites/{idx}", fields(FAVOURITE), on<&StoreEndpoints::api_fav_put_back>,
     "Put a deleted favourite back at its place in the list", NO_QUERY, "Favourites", ACTION},
    {"POST", "/api/routes/{idx}", route(SAVED_ROUTE), on<&StoreEndpoints::api_route_put_back>,
     "Put a deleted route back at its place in the list", NO_QUERY, "SavedRoutes", ACTION},
    {"POST", "/api/routes/{idx}/name", fields(ROUTE_RENAME_REQ),
     on<&StoreEndpoints::api_route_rename>, "Rename a saved route", NO_QUERY, "SavedRoutes", STALE},
    {"POST", "/api/history", OPTIONS, on<&StoreEndpoints::api_history_put_back>,
     "Put the entries of a cleared history back, after those added since", NO_QUERY, "History",
     ACTION},
    {"POST", "/api/jumps", fields(JUMP_REQ), on<&StoreEndpoints::api_jump>,
     "Keep a phone's last jump (for the suggested wait after it)", NO_QUERY, "Jumps", ACTION},
    {"GET", "/api/setup", NO_BODY, on<&SetupEndpoints::api_setup>,
     "What a phone still needs before use", SETUP_QUERY, "SetupReport", ACTION},
    {"POST", "/api/setup/developer-mode", OPTIONS, on<&SetupEndpoints::api_setup_developer_mode>,
     "Reveal Developer Mode on a phone", NO_QUERY, "DeveloperMode", ACTION},
    {"POST", "/api/setup/disk-image", OPTIONS, on<&SetupEndpoints::api_setup_disk_image>,
     "Start downloading the disk image a phone needs (the phone named by udid, the first, or "
     "the iOS version named by ios before a phone is plugged in, or \"all\" for every version)",
     NO_QUERY, "Ok", ACTION},
    {"POST", "/api/setup/disk-image/cancel", NO_BODY,
     on<&SetupEndpoints::api_setup_disk_image_cancel>, "Cancel the disk image's download", NO_QUERY,
     "Ok", ACTION},
    {"GET", "/api/report", NO_BODY, on<&ReportEndpoints::api_report>,
     "The diagnostic report of the latest connect attempt", NO_QUERY, "Report", NONE},
    {"GET", "/api/search", NO_BODY, on<&PlaceSearch::api_search>,
     "Places that match a text, near a point if given", SEARCH_QUERY, "Places", SERVICE},
    {"GET", "/api/reverse", NO_BODY, on<&PlaceSearch::api_reverse>, "The name of a point",
     REVERSE_QUERY, "PlaceName", NONE},
    {"POST", "/api/route", route(ROUTE_REQ), on<&RouteEndpoints::api_route>,
     "Play a route on a phone", NO_QUERY, "RoutePoints", ACTION},
    {"POST", "/api/preview_route", route(ROUTE_REQ), on<&RouteEndpoints::api_preview_route>,
     "The line a route would follow", NO_QUERY, "RoutePoints", ACTION},
    {"GET", "/api/openapi.json", NO_BODY, on<&api_openapi>, "This document", NO_QUERY, "Document",
     NONE},
};

// Turns the raw body into what the endpoint will read, or throws ValidationError, which `answer`
// turns into the reply. Endpoints index members without testing for them, so the kind chosen in
// the table must match what the endpoint reads.
ordered_json checked_body(const BodyRecord& record, std::string_view body) {
    switch (record.kind) {
        case BodyRecord::Kind::none:
            return nullptr;
        case BodyRecord::Kind::fields:
            return validate_body(body, record.fields);
        case BodyRecord::Kind::route:
            return validate_route_body(body, record.fields);
        case BodyRecord::Kind::phone:
            // An empty body, broken JSON and a value such as [1] all end at the empty object
            // below, so none of them is refused. An object is returned as it stands: its udid has
            // not been checked here.
            try {
                const ordered_json named = body.empty() ? ordered_json(nullptr) : parse_body(body);
                if (named.is_object())
                    return named;
            } catch (const ValidationError&) {
            }
            return ordered_json::object();
        // Leaves the switch for the shared steps after it, the only kind that gets there.
        case BodyRecord::Kind::options:
            break;
    }
    // An empty body is not given to parse_body but counts as null, so it and a literal null both
    // become {} in the next step. Broken JSON is refused here, unlike for the phone kind.
    ordered_json options = body.empty() ? ordered_json(nullptr) : parse_body(body);
    if (options.is_null())
        options = ordered_json::object();
    // Comes after null was replaced; before that, a literal null would be refused too. A body such
    // as [] or 5 ends here.
    if (!options.is_object())
        throw ValidationError("body: a JSON object is required");
    return options;
}

// Checks the body, runs the endpoint; a failure of either becomes its
// answer in one place. A failed action may have left a quiet change (a
// place taken that the phone never got): live clients are told of it, as
// a reader of the state sees it.
awaitable<HttpResponse> answer(BodyRecord record, ApiHandler handler, LiveChannel& live,
                               HttpRequest& request) {
    // Carries the exception out of the catch block, so that the clients are told and the reply is
    // made after it.
    std::exception_ptr failure;
    // Must be read before the endpoint runs: taken after the failure, it would already include the
    // change that the clients have to hear of.
    const std::uint64_t quiet_changes = live.quiet_changes();
    try {
        // The body is checked inside the try, so a misfit takes the same way out as an endpoint's
        // failure. `call` lives in this coroutine's frame until the awaited endpoint has finished,
        // which lets the endpoint keep its reference to it.
        ApiCall call{request, checked_body(record, request.body)};
        co_return co_await handler(call);
    } catch (...) {
        failure = std::current_exception();
    }
    // Reached only after a failure, since a success has already returned from inside the try.
    live.action_failed(quiet_changes);
    co_return failure_reply(failure);
}

}  // namespace

// The view points at an array with static storage, so a caller may keep it. The document is built
// by walking it.
std::span<const ApiRoute> api_route_table() {
    return API_TABLE;
}

void add_api_routes(Router& router, const ApiGroups& groups) {
    // The handler is bound once, here, and `record` and `handler` are then copied into the
    // coroutine's parameters for each request. `live` and the groups are held by reference, so
    // they must outlive the router's use of these handlers; the ApiGroups struct itself need not.
    for (const ApiRoute& r : API_TABLE) {
        // Not a coroutine itself: the Router's copy of this lambda may be
        // gone before the request is answered.
        router.add(r.method, r.path,
                   [record = r.body, handler = r.bind(groups), &live = groups.live](
                       HttpRequest& request) { return answer(record, handler, live, request); });
    }
}

}  // namespace wandrel::server
