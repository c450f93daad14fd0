// The device and movement endpoints, and routes.
#include <algorithm>
#include <string>

#include "backend/server/api_error.hpp"
#include "backend/server/app_impl.hpp"
#include "backend/server/records.hpp"
#include "backend/server/road_routes.hpp"

namespace wandrel::server {

using boost::asio::awaitable;
using nlohmann::ordered_json;

namespace {

// A speed is any finite number: the Mover raises one below its slowest to it.
constexpr FieldSpec JOY_REQ[] = {{"speed", FieldType::number, true}};
constexpr FieldSpec STEER_REQ[] = {{"heading", FieldType::number, false},
                                   {"active", FieldType::boolean, true},
                                   {"speed", FieldType::number, false}};
constexpr FieldSpec SPEED_REQ[] = {{"speed", FieldType::number, true}};
constexpr FieldSpec PAUSE_REQ[] = {{"paused", FieldType::boolean, true}};
constexpr FieldSpec REALISM_REQ[] = {{"realism", FieldType::number, true}};
// Followed by ROUTE_SETTINGS.
constexpr FieldSpec ROUTE_REQ[] = {{"points", FieldType::stops, true},
                                   {"speed", FieldType::number, true}};

bool flag(const ordered_json& record, const char* name) {
    const auto it = record.find(name);
    return it != record.end() && it->is_boolean() && it->get<bool>();
}

std::vector<motion::Coord> stops_of(const ordered_json& body) {
    std::vector<motion::Coord> stops;
    for (const auto& stop : body["points"])
        stops.push_back({stop["lat"].get<double>(), stop["lon"].get<double>()});
    return stops;
}

// How a validated route body asks `played` to be played.
motion::RouteOptions route_options(const ordered_json& body,
                                   const std::vector<motion::Coord>& played) {
    motion::RouteOptions options;
    options.wait_s = body.value("wait_s", 0.0);
    options.wait_max_s = body.value("wait_max_s", options.wait_s);
    options.pace_variation = body.value("pace_variation", 0.0);
    options.slow_turns = flag(body, "slow_turns");
    options.time_scale = body.value("time_scale", 1.0);
    const bool own_line = body.contains("line");
    const bool roads = !own_line && flag(body, "follow_roads");
    const bool timed = body.contains("times");
    // On a line of many points, the stops are where the user put them.
    if ((own_line || roads) && !played.empty() && (options.waits() || (roads && timed))) {
        const std::vector<motion::Coord> stops = stops_of(body);
        options.stops = stops.empty() ? std::vector<std::size_t>{0, played.size() - 1}
                                      : motion::stops_on_line(played, stops, roads);
    }
    if (timed) {
        std::vector<std::optional<double>> times;
        for (const auto& t : body["times"])
            times.push_back(number_or_null(t));
        options.times = roads ? motion::spread_times(played, options.stops, times) : times;
    }
    return options;
}

// A move that happened stays done when its history can't be written: the
// state's storage.write_error tells that it was not saved.
awaitable<void> add_to_history(Store& store, double lat, double lon,
                               std::optional<std::string> label) {
    try {
        co_await store.push_history(lat, lon, std::move(label));
    } catch (const StoreWriteError&) {
    }
}

std::optional<std::string> text_or_null(const ordered_json& v) {
    return v.is_null() ? std::nullopt : std::optional<std::string>(v.get<std::string>());
}

// {"ok":true,"points":[[lat,lon],…]} written straight as text: a road line
// may hold many thousands of points.
HttpResponse points_answer(const std::vector<motion::Coord>& points) {
    std::string out = R"({"ok":true,"points":)";
    append_points_json(out, points);
    out += '}';
    return HttpResponse{200, "application/json", std::move(out)};
}

}  // namespace

void App::Impl::add_device_routes() {
    route("GET", "/api/state", &Impl::api_state);
    route("GET", "/api/devices", &Impl::api_devices);
    route("POST", "/api/connect", &Impl::api_connect);
    route("POST", "/api/disconnect", &Impl::api_disconnect);
    route("POST", "/api/teleport", &Impl::api_teleport);
    route("POST", "/api/restore", &Impl::api_restore);
    route("POST", "/api/joystick", &Impl::api_joystick);
    route("POST", "/api/steer", &Impl::api_steer);
    route("POST", "/api/speed", &Impl::api_speed);
    route("POST", "/api/pause", &Impl::api_pause);
    route("POST", "/api/stop", &Impl::api_stop);
    route("POST", "/api/realism", &Impl::api_realism);
}

awaitable<HttpResponse> App::Impl::api_devices(HttpRequest&) {
    if (DEMO) {
        co_return json_answer(ordered_json::array(
            {device::DeviceInfo{"demo", "Demo iPhone", "demo", "", "USB"}.as_dict()}));
    }
    ordered_json list = ordered_json::array();
    for (const auto& d : co_await bridge->list_devices())
        list.push_back(d.as_dict());
    co_return json_answer(list);
}

std::optional<std::string> udid_from_body(const HttpRequest& req) {
    ordered_json body = req.body.empty() ? ordered_json(nullptr) : parse_body(req.body);
    if (body.is_null())
        body = ordered_json::object();
    if (!body.is_object())
        throw ValidationError("body: a JSON object is required");
    if (const auto it = body.find("udid"); it != body.end() && it->is_string())
        return it->get<std::string>();
    return std::nullopt;
}

awaitable<HttpResponse> App::Impl::api_connect(HttpRequest& req) {
    const std::optional<std::string> udid = udid_from_body(req);
    if (DEMO) {
        // The demo phone connects at once, and says so like a real one.
        state_changed();
        co_return json_answer(
            {{"ok", true},
             {"device", {{"udid", "demo"}, {"name", "Demo iPhone"}, {"ios", "demo"}}}});
    }
    const device::DeviceInfo info = co_await bridge->connect(udid);
    co_return json_answer({{"ok", true}, {"device", info.as_dict()}});
}

awaitable<HttpResponse> App::Impl::api_disconnect(HttpRequest&) {
    co_await mover->stop();
    if (!DEMO)
        co_await bridge->disconnect();
    mover->forget_position();
    co_return ok();
}

awaitable<HttpResponse> App::Impl::api_teleport(HttpRequest& req) {
    const ordered_json place = validate_body(req.body, LAT_LON);
    const double lat = place["lat"], lon = place["lon"];
    co_await mover->teleport(lat, lon);
    co_await add_to_history(*store, lat, lon, text_or_null(place["label"]));
    co_return ok();
}

awaitable<HttpResponse> App::Impl::api_restore(HttpRequest&) {
    co_await mover->stop();
    if (!DEMO)
        co_await bridge->clear_location();
    mover->forget_position();
    co_return ok();
}

awaitable<HttpResponse> App::Impl::api_joystick(HttpRequest& req) {
    const ordered_json joy = validate_body(req.body, JOY_REQ);
    co_await mover->start_joystick(joy["speed"].get<double>());
    co_return ok();
}

awaitable<HttpResponse> App::Impl::api_steer(HttpRequest& req) {
    const ordered_json body = validate_body(req.body, STEER_REQ);
    steer(number_or_null(body["heading"]), body["active"].get<bool>(),
          number_or_null(body["speed"]));
    co_return ok();
}

awaitable<HttpResponse> App::Impl::api_speed(HttpRequest& req) {
    const ordered_json speed = validate_body(req.body, SPEED_REQ);
    mover->set_speed(speed["speed"].get<double>());
    co_return ok();
}

awaitable<HttpResponse> App::Impl::api_pause(HttpRequest& req) {
    const ordered_json pause = validate_body(req.body, PAUSE_REQ);
    mover->set_paused(pause["paused"].get<bool>());
    co_return ok();
}

awaitable<HttpResponse> App::Impl::api_stop(HttpRequest&) {
    co_await mover->stop();
    co_return ok();
}

awaitable<HttpResponse> App::Impl::api_realism(HttpRequest& req) {
    const ordered_json body = validate_body(req.body, REALISM_REQ);
    // Applied only once it is saved: a change that can't be kept is not made.
    const double realism = motion::Mover::bounded_realism(body["realism"].get<double>());
    co_await store->set_realism(realism);
    mover->set_realism(realism);
    co_return ok();
}

// The points a route request plays: its own line, the stops snapped to
// roads when it asks for that, or the stops.
awaitable<std::vector<motion::Coord>> App::Impl::route_points(const ordered_json& body) {
    if (const auto line = body.find("line"); line != body.end()) {
        std::vector<motion::Coord> points;
        points.reserve(line->size());
        for (const auto& p : *line)
            points.push_back({p[0].get<double>(), p[1].get<double>()});
        co_return points;
    }
    std::vector<motion::Coord> stops = stops_of(body);
    if (flag(body, "follow_roads")) {
        const std::string profile = body.value("profile", std::string("foot"));
        co_return co_await osrm_route(*http_client, osrm, std::move(stops), profile);
    }
    co_return stops;
}

awaitable<HttpResponse> App::Impl::api_route(HttpRequest& req) {
    const ordered_json body = validate_route_body(req.body, ROUTE_REQ);
    std::vector<motion::Coord> points = co_await route_points(body);
    motion::RouteOptions options = route_options(body, points);
    co_await mover->start_route(points, body["speed"].get<double>(), flag(body, "loop"),
                                std::move(options));
    // The history records where the route ends, named after its last stop.
    const ordered_json& stops = body["points"];
    std::string label = "Route end";
    if (!stops.empty() && stops.back()["label"].is_string() &&
        !stops.back()["label"].get<std::string>().empty())
        label = stops.back()["label"].get<std::string>();
    co_await add_to_history(*store, points.back().lat, points.back().lon, label);
    co_return points_answer(points);
}

awaitable<HttpResponse> App::Impl::api_preview_route(HttpRequest& req) {
    const ordered_json body = validate_route_body(req.body, ROUTE_REQ);
    const std::vector<motion::Coord> points = co_await route_points(body);
    co_return points_answer(points);
}

}  // namespace wandrel::server
