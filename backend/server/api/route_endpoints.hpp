#pragma once

#include <vector>

#include <boost/asio/awaitable.hpp>

#include "backend/motion/geodesy.hpp"
#include "backend/server/api/api.hpp"
#include "backend/server/outside/http_client.hpp"

namespace wandrel::server {

class PhoneSessions;
class Store;

// Routes: played by the Mover of the phone named (the current one without a
// udid) through the user's stops, along roads from
// the route service when asked, or along a line of their own; the end is
// recorded in the history.
class RouteEndpoints {
  public:
    RouteEndpoints(PhoneSessions& phones, Store& store, HttpClient& http, ServiceBase osrm);

    boost::asio::awaitable<HttpResponse> api_route(ApiCall&);
    boost::asio::awaitable<HttpResponse> api_preview_route(ApiCall&);

  private:
    // The points a route request plays.
    boost::asio::awaitable<std::vector<motion::Coord>> route_points(
        const nlohmann::ordered_json& body);

    PhoneSessions& phones_;
    Store& store_;
    HttpClient& http_;
    ServiceBase osrm_;
};

}  // namespace wandrel::server
