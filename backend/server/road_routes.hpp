#pragma once

#include <string>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "backend/motion/geodesy.hpp"
#include "backend/server/http_client.hpp"

namespace wandrel::server {

// The travel mode of a request ("foot", "bike", "car") as the route
// service names it; anything else walks.
std::string osrm_profile(const std::string& profile);

// "lon,lat;lon,lat" in shortest round-trip number text.
std::string osrm_coordinates(const std::vector<motion::Coord>& stops);

// Snaps stops to roads through an OSRM route service: the line of its first
// route, latitude first. Fails with a message for the user.
boost::asio::awaitable<std::vector<motion::Coord>> osrm_route(HttpClient& http,
                                                              const ServiceBase& osrm,
                                                              std::vector<motion::Coord> stops,
                                                              std::string profile);

}  // namespace wandrel::server
