#pragma once

#include <cstddef>
#include <map>
#include <optional>
#include <span>
#include <stdexcept>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

namespace wandrel::server {

// A request that does not fit the record its endpoint declares (status 422).
struct ValidationError : std::runtime_error {
    using std::runtime_error::runtime_error;
};

enum class FieldType { number, boolean, text, stops };

// What a user may store or play: far beyond real use, and small enough that
// no request holds the event loop for long or grows store.json without end.
inline constexpr std::size_t MAX_LABEL_CHARS = 200;
inline constexpr std::size_t MAX_ROUTE_NAME_CHARS = 200;
inline constexpr std::size_t MAX_ROUTE_STOPS = 1000;
inline constexpr std::size_t MAX_FAVOURITES = 1000;
inline constexpr std::size_t MAX_SAVED_ROUTES = 200;
// A longer road-snapped line is a fault of the route service.
inline constexpr std::size_t MAX_ROAD_LINE_POINTS = 100000;
// A route service's answer: room for a line at the limit and for the names
// of the stops.
inline constexpr std::size_t MAX_ROAD_ANSWER_BYTES = MAX_ROAD_LINE_POINTS * 64 + (1 << 20);

struct FieldSpec {
    std::string_view name;
    FieldType type;
    bool required;
    // The most characters a text may have; 0 for no limit. A list of stops
    // always holds at most MAX_ROUTE_STOPS.
    std::size_t max_chars = 0;
};

using RecordSpec = std::span<const FieldSpec>;

// The request records of the API, fields in their order.
inline constexpr FieldSpec LAT_LON[] = {
    {"lat", FieldType::number, true},
    {"lon", FieldType::number, true},
    {"label", FieldType::text, false, MAX_LABEL_CHARS},
};

// Parses `body` and keeps exactly the declared fields, in the record's
// order: an optional field that is absent becomes null, undeclared members
// are dropped, numbers become doubles and must be finite.
nlohmann::ordered_json validate_body(std::string_view body, RecordSpec fields);
// A request body as a tree; ValidationError when it is not JSON or nests too
// deep.
nlohmann::ordered_json parse_body(std::string_view body);
nlohmann::ordered_json validate_record(const nlohmann::ordered_json& value, RecordSpec fields,
                                       const std::string& where = "body");

// The parameters of a URL query, percent-decoded ('+' is a space).
std::map<std::string, std::string> parse_query(std::string_view query);
// A required text parameter (422 when it is missing).
std::string query_text(const std::map<std::string, std::string>& params, const std::string& name);
// A number parameter; nothing when it is optional and absent.
std::optional<double> query_number(const std::map<std::string, std::string>& params,
                                   const std::string& name, bool required);

// The truth of a JSON value as the live channel reads it: null, false, 0,
// "" and empty lists and objects are false, everything else true.
bool truth(const nlohmann::ordered_json& value);

// A number, or nothing for null.
std::optional<double> number_or_null(const nlohmann::ordered_json& value);

// A whole number taken from the path ("-1" included).
long long parse_index(std::string_view text);

}  // namespace wandrel::server
