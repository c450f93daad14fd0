#pragma once

#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "backend/motion/geodesy.hpp"
#include "backend/server/outside/http_client.hpp"

namespace wandrel::server {

// The travel mode of a request ("foot", "bike", "car") as the route
// service names it; anything else walks.
std::string osrm_profile(const std::string& profile);

// "lon,lat;lon,lat" in shortest round-trip number text.
std::string osrm_coordinates(const std::vector<motion::Coord>& stops);

// The line of the first route in an OSRM answer, latitude first. Read
// without building a tree of the answer: a long line has hundreds of
// thousands of numbers, and a tree of them holds the event loop for long.
// Fails with a message for the user.
std::vector<motion::Coord> read_road_line(std::string_view answer);

// `points` as a JSON list of [lat, lon] pairs, written straight to text.
void append_points_json(std::string& out, const std::vector<motion::Coord>& points);

// Snaps stops to roads through an OSRM route service: the line of its first
// route, latitude first. Fails with a message for the user.
boost::asio::awaitable<std::vector<motion::Coord>> osrm_route(HttpClient& http,
                                                              const ServiceBase& osrm,
                                                              std::vector<motion::Coord> stops,
                                                              std::string profile);

}  // namespace wandrel::server
