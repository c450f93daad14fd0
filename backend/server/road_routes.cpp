#include "road_routes.hpp"

#include <cmath>
#include <stdexcept>

#include <nlohmann/json.hpp>

#include "backend/common/json_text.hpp"
#include "backend/common/number_text.hpp"
#include "backend/server/api_error.hpp"

namespace wandrel::server {

using nlohmann::ordered_json;

namespace {

constexpr const char* FETCH_FAILED =
    "Couldn't fetch a road route (no internet, or the routing service is busy). Turn off 'Follow "
    "roads' to move in straight lines instead.";
constexpr const char* NO_ROUTE = "Couldn't find a road route between those points.";
constexpr const char* UNREADABLE = "The routing service sent a road route that could not be read.";

}  // namespace

std::string osrm_profile(const std::string& profile) {
    if (profile == "bike")
        return "bike";
    if (profile == "car")
        return "driving";
    return "foot";
}

std::string osrm_coordinates(const std::vector<motion::Coord>& stops) {
    std::string out;
    for (const auto& stop : stops) {
        if (!out.empty())
            out += ';';
        append_shortest(out, stop.lon);
        out += ',';
        append_shortest(out, stop.lat);
    }
    return out;
}

boost::asio::awaitable<std::vector<motion::Coord>> osrm_route(HttpClient& http,
                                                              const ServiceBase& osrm,
                                                              std::vector<motion::Coord> stops,
                                                              std::string profile) {
    const std::string target = "/route/v1/" + osrm_profile(profile) + "/" +
                               osrm_coordinates(stops) +
                               "?overview=full&geometries=geojson&steps=false";
    ordered_json body;
    bool fetched = false;
    try {
        const ClientResponse answer = co_await http.get(osrm, target);
        body = read_json(answer.body);
        fetched = answer.status >= 200 && answer.status <= 299 && !body.is_discarded();
    } catch (const std::exception&) {
    }
    if (!fetched)
        throw ApiError(FETCH_FAILED);
    if (!body.is_object() || body.value("code", ordered_json()) != "Ok")
        throw ApiError(NO_ROUTE);

    // An "Ok" answer still has to carry a readable line.
    const auto* routes = body.contains("routes") ? &body["routes"] : nullptr;
    if (!routes || !routes->is_array() || routes->empty() || !(*routes)[0].is_object())
        throw ApiError(UNREADABLE);
    const ordered_json geometry = (*routes)[0].value("geometry", ordered_json());
    if (!geometry.is_object() || !geometry.contains("coordinates") ||
        !geometry["coordinates"].is_array())
        throw ApiError(UNREADABLE);
    std::vector<motion::Coord> line;
    for (const auto& pair : geometry["coordinates"]) {
        if (!pair.is_array() || pair.size() < 2 || !pair[0].is_number() || !pair[1].is_number())
            throw ApiError(UNREADABLE);
        const double lon = pair[0].get<double>(), lat = pair[1].get<double>();
        if (!std::isfinite(lat) || !std::isfinite(lon))
            throw ApiError(UNREADABLE);
        line.push_back({lat, lon});
    }
    co_return line;
}

}  // namespace wandrel::server
