#include "backend/server/api/route_endpoints.hpp"

#include <string>

#include "backend/motion/mover.hpp"
#include "backend/server/api/replies.hpp"
#include "backend/server/outside/road_routes.hpp"
#include "backend/server/phones/phone_sessions.hpp"
#include "backend/server/shared/records.hpp"
#include "backend/server/store/store.hpp"

namespace wandrel::server {

using boost::asio::awaitable;
using nlohmann::ordered_json;

namespace {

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

// {"ok":true,"points":[[lat,lon],…]} written straight as text: a road line
// may hold many thousands of points.
HttpResponse points_answer(const std::vector<motion::Coord>& points) {
    std::string out = R"({"ok":true,"points":)";
    append_points_json(out, points);
    out += '}';
    return json_text_reply(std::move(out));
}

}  // namespace

RouteEndpoints::RouteEndpoints(PhoneSessions& phones, Store& store, HttpClient& http,
                               ServiceBase osrm)
    : phones_(phones), store_(store), http_(http), osrm_(std::move(osrm)) {}

// Its own line, the stops snapped to roads when it asks for that, or the
// stops.
awaitable<std::vector<motion::Coord>> RouteEndpoints::route_points(const ordered_json& body) {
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
        co_return co_await osrm_route(http_, osrm_, std::move(stops), profile);
    }
    co_return stops;
}

awaitable<HttpResponse> RouteEndpoints::api_route(ApiCall& call) {
    const ordered_json& body = call.body;
    PhoneSlot& slot = phones_.slot_for(udid_of(body));
    motion::Mover& mover = slot.mover;
    std::vector<motion::Coord> points = co_await route_points(body);
    motion::RouteOptions options = route_options(body, points);
    const std::optional<motion::Coord> before = mover.position();
    co_await mover.start_route(points, body["speed"].get<double>(), flag(body, "loop"),
                               std::move(options));
    // The history records where the route ends, named as asked or after its
    // last stop.
    const ordered_json& stops = body["points"];
    std::string label = "Route end";
    if (!stops.empty() && stops.back()["label"].is_string() &&
        !stops.back()["label"].get<std::string>().empty())
        label = stops.back()["label"].get<std::string>();
    if (const auto asked = body.find("history_label");
        asked != body.end() && !asked->get<std::string>().empty())
        label = asked->get<std::string>();
    co_await store_.push_history_of_move(points.back().lat, points.back().lon, label);
    // A route that starts elsewhere jumps there first.
    if (const std::optional<motion::Coord> start = mover.position())
        co_await store_.record_jump_of_move(slot.udid.value_or(""), before, *start);
    co_return points_answer(points);
}

awaitable<HttpResponse> RouteEndpoints::api_preview_route(ApiCall& call) {
    const std::vector<motion::Coord> points = co_await route_points(call.body);
    co_return points_answer(points);
}

}  // namespace wandrel::server
