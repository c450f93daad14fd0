#pragma once

#include "backend/server/http.hpp"

namespace wandrel::server {

class DeviceEndpoints;
class LiveState;
class PlaceSearch;
class ReportEndpoints;
class RouteEndpoints;
class SetupEndpoints;
class StoreEndpoints;

// The endpoint groups the API is made of.
struct ApiGroups {
    LiveState& live;
    DeviceEndpoints& device;
    RouteEndpoints& routes;
    PlaceSearch& search;
    StoreEndpoints& store;
    SetupEndpoints& setup;
    ReportEndpoints& report;
};

// Puts every route of the API on `router`: the one table of them.
void add_api_routes(Router& router, const ApiGroups& groups);

}  // namespace wandrel::server
