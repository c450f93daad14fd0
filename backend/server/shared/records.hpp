#pragma once

#include <cstddef>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "backend/server/shared/failures.hpp"
#include "backend/server/shared/limits.hpp"

namespace wandrel::server {

// `line` is a list of [lat, lon] pairs; `times` a list of numbers or nulls;
// `whole` a number without a fraction (its range is required).
enum class FieldType { number, boolean, text, stops, line, times, whole };

struct FieldSpec {
    std::string_view name;
    FieldType type;
    bool required;
    // The most characters a text may have; 0 for no limit. A list of stops
    // always holds at most MAX_ROUTE_STOPS, a line or times MAX_LINE_POINTS.
    std::size_t max_chars = 0;
    // For a number (or each of the times): the values it may take.
    const NumberRange* range = nullptr;
    // An optional member that is absent stays absent instead of null: a
    // record that grew it reads and stores as before for those who never
    // send it.
    bool omit_absent = false;
    // What the API's description says of it, when its name does not say enough.
    std::string_view note = {};
};

using RecordSpec = std::span<const FieldSpec>;

// The request records of the API, fields in their order.
inline constexpr FieldSpec LAT_LON[] = {
    {"lat", FieldType::number, true},
    {"lon", FieldType::number, true},
    {"label", FieldType::text, false, MAX_LABEL_CHARS},
};

// A favourite, and a saved route's head (followed by ROUTE_SETTINGS).
inline constexpr FieldSpec FAVOURITE[] = {{"lat", FieldType::number, true},
                                          {"lon", FieldType::number, true},
                                          {"label", FieldType::text, true, MAX_LABEL_CHARS}};
inline constexpr FieldSpec SAVED_ROUTE[] = {{"name", FieldType::text, true, MAX_ROUTE_NAME_CHARS},
                                            {"points", FieldType::stops, true}};
// The phone an action is for; absent: the current one. Absent stays absent,
// so a record reads as before for those who never send it.
inline constexpr FieldSpec PHONE_FIELD{"udid",          FieldType::text, false,
                                       MAX_LABEL_CHARS, nullptr,         true};

// The movement endpoints' records. A speed is any finite number: the Mover
// raises one below its slowest to it.
inline constexpr FieldSpec TELEPORT_REQ[] = {
    {"lat", FieldType::number, true},
    {"lon", FieldType::number, true},
    {"label", FieldType::text, false, MAX_LABEL_CHARS},
    PHONE_FIELD,
};
inline constexpr FieldSpec JOY_REQ[] = {{"speed", FieldType::number, true}, PHONE_FIELD};
inline constexpr FieldSpec STEER_REQ[] = {{"heading", FieldType::number, false},
                                          {"active", FieldType::boolean, true},
                                          {"speed", FieldType::number, false},
                                          PHONE_FIELD};
inline constexpr FieldSpec SPEED_REQ[] = {{"speed", FieldType::number, true}, PHONE_FIELD};
inline constexpr FieldSpec PAUSE_REQ[] = {{"paused", FieldType::boolean, true}, PHONE_FIELD};
// A seed makes the phone's runs repeatable; absent, the draws stay as they are.
inline constexpr FieldSpec REALISM_REQ[] = {
    {"realism", FieldType::number, true},
    PHONE_FIELD,
    {"seed", FieldType::whole, false, 0, &SEED_RANGE, true,
     "Seeds the phone's random draws (jitter and step factors): from then on every route and "
     "joystick run with the same seed, stops and speed sends the same positions, tick by tick. "
     "Absent, the draws stay as they are; the state shows the seed in use."},
};
// A route to play or preview (followed by ROUTE_SETTINGS).
// `history_label` names the route's entry in the history (absent: after its
// last stop).
inline constexpr FieldSpec ROUTE_REQ[] = {
    {"points", FieldType::stops, true},
    {"speed", FieldType::number, true},
    PHONE_FIELD,
    {"history_label", FieldType::text, false, MAX_LABEL_CHARS, nullptr, true}};
// Choosing the current phone, and one phone following another (a null
// leader: it stops following).
inline constexpr FieldSpec SELECT_REQ[] = {{"udid", FieldType::text, true, MAX_LABEL_CHARS}};
inline constexpr FieldSpec FOLLOW_REQ[] = {
    PHONE_FIELD,
    {"leader", FieldType::text, false, MAX_LABEL_CHARS},
    {"jump", FieldType::boolean, false, 0, nullptr, true,
     "true: a leader more than a short walk away is jumped to at once instead of travelled to "
     "at its speed"}};

// A saved route's new name, with the name the page saw at its place.
inline constexpr FieldSpec ROUTE_RENAME_REQ[] = {
    {"name", FieldType::text, true, MAX_ROUTE_NAME_CHARS},
    {"new_name", FieldType::text, true, MAX_ROUTE_NAME_CHARS}};

// A jump a client saw a phone make, from its last place.
inline constexpr FieldSpec JUMP_REQ[] = {{"lat", FieldType::number, true},
                                         {"lon", FieldType::number, true},
                                         {"from_lat", FieldType::number, true},
                                         {"from_lon", FieldType::number, true},
                                         PHONE_FIELD};

// A place in the history, as the store writes it.
inline constexpr FieldSpec HISTORY_ENTRY[] = {
    {"lat", FieldType::number, true},
    {"lon", FieldType::number, true},
    {"label", FieldType::text, true},
    {"ts", FieldType::number, false, 0, nullptr, true},
};

// A route's optional settings beyond its stops and speed, shared by a route
// to play and a saved route. Absent ones stay absent.
inline constexpr FieldSpec ROUTE_SETTINGS[] = {
    {"loop", FieldType::boolean, false, 0, nullptr, true},
    {"follow_roads", FieldType::boolean, false, 0, nullptr, true},
    {"profile", FieldType::text, false, 0, nullptr, true},
    {"wait_s", FieldType::number, false, 0, &WAIT_RANGE, true},
    {"wait_max_s", FieldType::number, false, 0, &WAIT_RANGE, true},
    {"pace_variation", FieldType::number, false, 0, &PACE_RANGE, true},
    {"slow_turns", FieldType::boolean, false, 0, nullptr, true},
    {"line", FieldType::line, false, 0, nullptr, true},
    {"times", FieldType::times, false, 0, &TIME_RANGE, true},
    {"time_scale", FieldType::number, false, 0, &SCALE_RANGE, true},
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
// One value as `field` takes it; `at` names it in the refusal.
nlohmann::ordered_json validate_field(const nlohmann::ordered_json& value, const FieldSpec& field,
                                      const std::string& at);
// A route record: the fields of `head`, then ROUTE_SETTINGS, checked
// together (a wait range that runs backwards, one time per point, times that
// never go back, a line of its own or roads but not both).
nlohmann::ordered_json validate_route_body(std::string_view body, RecordSpec head);
nlohmann::ordered_json validate_route(const nlohmann::ordered_json& value, RecordSpec head,
                                      const std::string& where = "body");
// ValidationError unless `value` lies in `range`.
void check_range(double value, const NumberRange& range, const std::string& at);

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

// The phone an optional body {"udid": ...} names; none: any.
std::optional<std::string> udid_of(const nlohmann::ordered_json& body);

// A whole number taken from the path ("-1" included).
long long parse_index(std::string_view text);

}  // namespace wandrel::server
