#pragma once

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

struct FieldSpec {
    std::string_view name;
    FieldType type;
    bool required;
};

using RecordSpec = std::span<const FieldSpec>;

// The request records of the API, fields in their order.
inline constexpr FieldSpec LAT_LON[] = {
    {"lat", FieldType::number, true},
    {"lon", FieldType::number, true},
    {"label", FieldType::text, false},
};

// Parses `body` and keeps exactly the declared fields, in the record's
// order: an optional field that is absent becomes null, undeclared members
// are dropped, numbers become doubles and must be finite.
nlohmann::ordered_json validate_body(std::string_view body, RecordSpec spec);
nlohmann::ordered_json validate_record(const nlohmann::ordered_json& value, RecordSpec spec,
                                       const std::string& where = "body");

// A whole number taken from the path ("-1" included).
long long parse_index(std::string_view text);

}  // namespace wandrel::server
