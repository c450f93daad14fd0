#pragma once

#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include <boost/asio/awaitable.hpp>
#include <nlohmann/json.hpp>

#include "backend/server/outside/http_client.hpp"
#include "backend/server/shared/answers.hpp"

namespace wandrel::server {

// Finds places by name through a Nominatim service, answers typed
// coordinates itself, and names positions; keeps answers for ten minutes.
class PlaceSearch {
  public:
    PlaceSearch(HttpClient& http, ServiceBase nominatim)
        : http_(http), base_(std::move(nominatim)) {}

    // GET /api/search and /api/reverse, from their URL query.
    boost::asio::awaitable<HttpResponse> api_search(std::string_view query);
    boost::asio::awaitable<HttpResponse> api_reverse(std::string_view query);

  private:
    HttpClient& http_;
    ServiceBase base_;
    // lower-cased query -> (stored at, answers)
    std::map<std::string, std::pair<double, nlohmann::ordered_json>> geo_cache_;
};

inline constexpr double GEO_CACHE_SECONDS = 600.0;

// "48.8566, 2.3522" or "48.8566;2.3522" within the valid ranges.
std::optional<std::pair<double, double>> coordinate_shortcut(std::string_view text);

// Lower case by Unicode's simple case mapping, not ASCII only.
std::string unicode_lower(std::string_view text);

}  // namespace wandrel::server
