#include "records.hpp"

#include <cctype>
#include <charconv>
#include <cmath>
#include <cstdint>

#include "backend/common/json_text.hpp"
#include "backend/common/number_text.hpp"
#include "backend/common/url_text.hpp"

namespace wandrel::server {

using nlohmann::ordered_json;

namespace {

ordered_json validate_fields(const ordered_json& value, std::span<const FieldSpec> fields,
                             const std::string& where);

// Characters, not bytes: the parser has already checked the UTF-8.
std::size_t utf8_chars(const std::string& text) {
    std::size_t n = 0;
    for (const char c : text)
        n += (static_cast<unsigned char>(c) & 0xC0) != 0x80;
    return n;
}

// A bound as people write it: 300, not 300.0.
std::string bound_text(double v) {
    return v == std::floor(v) && std::fabs(v) < 1e15 ? fixed_text(v, 0) : shortest_text(v);
}

double finite_number(const ordered_json& v, const std::string& at) {
    // JSON true/false are not numbers here, whatever some parsers think.
    if (!v.is_number())
        throw ValidationError(at + ": a number is required");
    const double d = v.get<double>();
    if (!std::isfinite(d))
        throw ValidationError(at + ": the number must be finite");
    return d;
}

void check_list_size(const ordered_json& v, std::size_t limit, const char* of,
                     const std::string& at) {
    if (!v.is_array())
        throw ValidationError(at + ": a list of " + of + " is required");
    if (v.size() > limit)
        throw ValidationError(at + ": at most " + std::to_string(limit) + " " + of +
                              " are allowed");
}

ordered_json checked(const ordered_json& v, const FieldSpec& field, const std::string& at) {
    switch (field.type) {
        case FieldType::number: {
            const double d = finite_number(v, at);
            if (field.range)
                check_range(d, *field.range, at);
            return d;
        }
        case FieldType::whole: {
            const double d = finite_number(v, at);
            if (d != std::floor(d))
                throw ValidationError(at + ": a whole number is required");
            check_range(d, *field.range, at);
            // Within its range, the double holds the number exactly.
            return ordered_json(static_cast<std::int64_t>(d));
        }
        case FieldType::line: {
            check_list_size(v, MAX_LINE_POINTS, "points", at);
            ordered_json out = ordered_json::array();
            for (std::size_t i = 0; i < v.size(); ++i) {
                const std::string here = at + "[" + std::to_string(i) + "]";
                if (!v[i].is_array() || v[i].size() != 2)
                    throw ValidationError(here + ": a [lat, lon] pair is required");
                out.push_back({finite_number(v[i][0], here), finite_number(v[i][1], here)});
            }
            return out;
        }
        case FieldType::times: {
            check_list_size(v, MAX_LINE_POINTS, "times", at);
            ordered_json out = ordered_json::array();
            for (std::size_t i = 0; i < v.size(); ++i) {
                if (v[i].is_null()) {
                    out.push_back(nullptr);
                    continue;
                }
                const std::string here = at + "[" + std::to_string(i) + "]";
                const double t = finite_number(v[i], here);
                if (field.range)
                    check_range(t, *field.range, here);
                out.push_back(t);
            }
            return out;
        }
        case FieldType::boolean:
            if (!v.is_boolean())
                throw ValidationError(at + ": true or false is required");
            return v;
        case FieldType::text:
            if (!v.is_string())
                throw ValidationError(at + ": a text is required");
            if (field.max_chars != 0 &&
                utf8_chars(v.get_ref<const std::string&>()) > field.max_chars)
                throw ValidationError(at + ": at most " + std::to_string(field.max_chars) +
                                      " characters are allowed");
            return v;
        case FieldType::stops: {
            if (!v.is_array())
                throw ValidationError(at + ": a list of places is required");
            if (v.size() > MAX_ROUTE_STOPS)
                throw ValidationError(at + ": at most " + std::to_string(MAX_ROUTE_STOPS) +
                                      " places are allowed");
            ordered_json out = ordered_json::array();
            for (std::size_t i = 0; i < v.size(); ++i)
                out.push_back(validate_fields(v[i], LAT_LON, at + "[" + std::to_string(i) + "]"));
            return out;
        }
    }
    return nullptr;
}

ordered_json validate_fields(const ordered_json& value, std::span<const FieldSpec> fields,
                             const std::string& where) {
    if (!value.is_object())
        throw ValidationError(where + ": a JSON object is required");
    ordered_json out = ordered_json::object();
    for (const FieldSpec& field : fields) {
        const std::string name(field.name);
        const std::string at = where + "." + name;
        const auto it = value.find(name);
        if (it == value.end() || it->is_null()) {
            if (field.required)
                throw ValidationError(at + ": field required");
            if (!field.omit_absent)
                out[name] = nullptr;
            continue;
        }
        out[name] = checked(*it, field, at);
    }
    return out;
}

}  // namespace

ordered_json validate_record(const ordered_json& value, RecordSpec fields,
                             const std::string& where) {
    return validate_fields(value, fields, where);
}

ordered_json validate_field(const ordered_json& value, const FieldSpec& field,
                            const std::string& at) {
    return checked(value, field, at);
}

void check_range(double value, const NumberRange& range, const std::string& at) {
    if (!(value >= range.lo) || !(value <= range.hi))
        throw ValidationError(at + ": " + std::string(range.what) + " must be at least " +
                              bound_text(range.lo) + std::string(range.unit) + " and at most " +
                              bound_text(range.hi) + std::string(range.unit));
}

ordered_json validate_route_body(std::string_view body, RecordSpec head) {
    if (body.empty())
        throw ValidationError("body: field required");
    return validate_route(parse_body(body), head);
}

ordered_json validate_route(const ordered_json& value, RecordSpec head, const std::string& where) {
    ordered_json out = validate_record(value, head, where);
    ordered_json settings = validate_record(value, ROUTE_SETTINGS, where);
    for (auto& [name, member] : settings.items())
        out[name] = std::move(member);
    if (out.contains("wait_max_s") && out["wait_max_s"].get<double>() < out.value("wait_s", 0.0))
        throw ValidationError(where +
                              ".wait_max_s: the longest wait must not be shorter than wait_s");
    const bool has_line = out.contains("line");
    if (has_line && out.value("follow_roads", false))
        throw ValidationError(where +
                              ".line: a route with a line of its own does not follow roads");
    if (out.contains("times")) {
        const ordered_json& times = out["times"];
        const std::size_t points = (has_line ? out["line"] : out["points"]).size();
        if (times.size() != points)
            throw ValidationError(where + ".times: one time (or null) is needed for each " +
                                  (has_line ? "point of the line" : "stop") + ", " +
                                  std::to_string(points) + " in all");
        std::optional<double> last;
        for (std::size_t i = 0; i < times.size(); ++i) {
            if (times[i].is_null())
                continue;
            const double t = times[i].get<double>();
            if (last && t < *last)
                throw ValidationError(where + ".times[" + std::to_string(i) +
                                      "]: times must not go back");
            last = t;
        }
    }
    return out;
}

ordered_json parse_body(std::string_view body) {
    if (nested_deeper_than(body))
        throw ValidationError("body: nested deeper than " + std::to_string(JSON_DEPTH_LIMIT) +
                              " levels");
    ordered_json parsed = ordered_json::parse(body, nullptr, /*allow_exceptions=*/false);
    if (parsed.is_discarded())
        throw ValidationError("body: not valid JSON");
    return parsed;
}

ordered_json validate_body(std::string_view body, RecordSpec fields) {
    if (body.empty())
        throw ValidationError("body: field required");
    return validate_record(parse_body(body), fields);
}

std::map<std::string, std::string> parse_query(std::string_view query) {
    auto decode = [](std::string_view raw) { return *percent_decode(raw, PercentForm::query); };
    std::map<std::string, std::string> params;
    std::size_t start = 0;
    while (start < query.size()) {
        std::size_t end = query.find('&', start);
        if (end == std::string_view::npos)
            end = query.size();
        const std::string_view pair = query.substr(start, end - start);
        const std::size_t eq = pair.find('=');
        if (!pair.empty()) {
            const std::string name = decode(pair.substr(0, eq));
            // The first of repeated names counts.
            params.emplace(name, eq == std::string_view::npos ? "" : decode(pair.substr(eq + 1)));
        }
        start = end + 1;
    }
    return params;
}

std::string query_text(const std::map<std::string, std::string>& params, const std::string& name) {
    const auto it = params.find(name);
    if (it == params.end())
        throw ValidationError("query." + name + ": field required");
    return it->second;
}

std::optional<double> query_number(const std::map<std::string, std::string>& params,
                                   const std::string& name, bool required) {
    const auto it = params.find(name);
    if (it == params.end()) {
        if (required)
            throw ValidationError("query." + name + ": field required");
        return std::nullopt;
    }
    const std::string& text = it->second;
    double value = 0;
    const char* first = text.data();
    const char* last = text.data() + text.size();
    if (first != last && *first == '+')
        ++first;
    const auto [ptr, ec] = std::from_chars(first, last, value);
    if (text.empty() || ec != std::errc() || ptr != last || !std::isfinite(value))
        throw ValidationError("query." + name + ": a number is required");
    return value;
}

long long parse_index(std::string_view text) {
    long long n = 0;
    const char* first = text.data();
    const char* last = text.data() + text.size();
    if (first != last && *first == '+')
        ++first;
    const auto [ptr, ec] = std::from_chars(first, last, n);
    if (text.empty() || ec != std::errc() || ptr != last)
        throw ValidationError("path.idx: a whole number is required");
    return n;
}

bool truth(const ordered_json& v) {
    if (v.is_null())
        return false;
    if (v.is_boolean())
        return v.get<bool>();
    if (v.is_number())
        return v.get<double>() != 0;
    // (The JSON library's empty() calls every string non-empty.)
    if (v.is_string())
        return !v.get_ref<const std::string&>().empty();
    return !v.empty();
}

std::optional<double> number_or_null(const ordered_json& v) {
    return v.is_null() ? std::nullopt : std::optional<double>(v.get<double>());
}

std::optional<std::string> udid_of(const ordered_json& body) {
    if (const auto it = body.find("udid"); it != body.end() && it->is_string())
        return it->get<std::string>();
    return std::nullopt;
}

}  // namespace wandrel::server
