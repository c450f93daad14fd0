/*
 * Answers place searches and reverse lookups as JSON, asking a Nominatim service only when it
 * must. A search is trimmed, then tried as a typed coordinate pair, then looked up in the cache
 * under its lower-cased text, and only then sent out; a readable answer is stored for the next
 * search. A failed search becomes an error reply, while a failed reverse lookup falls back to the
 * coordinates as the label. Reverse answers are not cached.
 */
#include "place_search.hpp"

#include <cmath>
#include <cstdlib>

#include "backend/common/char_codes.hpp"
#include "backend/common/clock.hpp"
#include "backend/common/json_text.hpp"
#include "backend/common/number_text.hpp"
#include "backend/platform/lower_case.hpp"
#include "backend/server/shared/answers.hpp"
#include "backend/server/shared/records.hpp"

namespace wandrel::server {

using asio_awaitable_response = boost::asio::awaitable<HttpResponse>;
using nlohmann::ordered_json;

namespace {

// Blank input returns early, because substr() would throw on a start of npos. For " Rome " first
// is 1 and last is 4, so 4 characters are kept.
std::string trim(std::string_view s) {
    const auto first = s.find_first_not_of(" \t\n\r\f\v");
    if (first == std::string_view::npos)
        return {};
    const auto last = s.find_last_not_of(" \t\n\r\f\v");
    return std::string(s.substr(first, last - first + 1));
}

bool is_space(char c) {
    // The range from tab to carriage return also takes in newline, vertical tab and form feed, the
    // same set trim() strips.
    return c == ' ' || (c >= '\t' && c <= '\r');
}

bool is_digit(char c) {
    return c >= '0' && c <= '9';
}

// Moves `at` past one or more digits; false when there are none.
bool skip_digits(std::string_view text, std::size_t& at) {
    const std::size_t start = at;
    while (at < text.size() && is_digit(text[at]))
        ++at;
    // The position has moved only if a digit was read, which lets decimal() refuse "-", "5." and
    // "1e".
    return at > start;
}

// " -12.5e3 ": a sign, digits, a fraction and an exponent, spaces around.
// Read in one pass: a typed query can be any length, and a backtracking
// pattern matcher recurses once per character.
std::optional<double> decimal(std::string_view part) {
    std::size_t at = 0;
    while (at < part.size() && is_space(part[at]))
        ++at;
    // Marks the number after its leading spaces; together with end it cuts out just the text
    // strtod should see.
    const std::size_t start = at;
    if (at < part.size() && (part[at] == '-' || part[at] == '+'))
        ++at;
    if (!skip_digits(part, at))
        return std::nullopt;
    if (at < part.size() && part[at] == '.') {
        ++at;
        if (!skip_digits(part, at))
            return std::nullopt;
    }
    if (at < part.size() && (part[at] == 'e' || part[at] == 'E')) {
        ++at;
        if (at < part.size() && (part[at] == '-' || part[at] == '+'))
            ++at;
        if (!skip_digits(part, at))
            return std::nullopt;
    }
    const std::size_t end = at;
    while (at < part.size() && is_space(part[at]))
        ++at;
    // Anything left after the trailing spaces means this is no plain number, so "48.85 N" is
    // refused and the query stays a place name.
    if (at != part.size())
        return std::nullopt;
    // strtod rounds correctly and lets a tiny exponent underflow to zero.
    const std::string number(part.substr(start, end - start));
    return std::strtod(number.c_str(), nullptr);
}

// A number as Nominatim sends it: usually a text, sometimes a number.
std::optional<double> as_number(const ordered_json& v) {
    if (v.is_number())
        return v.get<double>();
    if (!v.is_string())
        return std::nullopt;
    const std::string text = trim(v.get<std::string>());
    char* end = nullptr;
    const double d = std::strtod(text.c_str(), &end);
    // The empty test is needed because strtod stops at once on "" and *end is then '\0', as after
    // a full read. The finite test refuses "nan", "inf" and overflowing text such as "1e999".
    if (text.empty() || *end != '\0' || !std::isfinite(d))
        return std::nullopt;
    return d;
}

// Status 502 lets the page tell a failing service from a search that found nothing, which gets an
// empty list.
HttpResponse search_unavailable(const std::string& why) {
    return detail_reply("Search unavailable: " + why, 502);
}

}  // namespace

std::string unicode_lower(std::string_view text) {
    std::string out;
    std::size_t i = 0;
    while (i < text.size()) {
        const unsigned char c = static_cast<unsigned char>(text[i]);
        // The lead byte gives the length of the UTF-8 sequence. A stray continuation byte (0x80 to
        // 0xBF) counts as 1 and, like a lead byte whose sequence runs past the end, is copied
        // unchanged, so the loop always advances and never reads beyond the text.
        const int len = c < 0x80 ? 1 : c >= 0xF0 ? 4 : c >= 0xE0 ? 3 : c >= 0xC0 ? 2 : 1;
        if (len == 1 || i + static_cast<std::size_t>(len) > text.size()) {
            out += static_cast<char>(c < 0x80 ? std::tolower(c) : c);
            ++i;
            continue;
        }
        // The shift leaves the payload bits of the lead byte: 0x1F for two bytes, 0x0F for three,
        // 0x07 for four. For C3 89, 0xC3 gives 3, and 3 * 64 + 9 is U+00C9, which lowers to
        // U+00E9.
        char32_t cp = c & (0x7F >> len);
        for (int k = 1; k < len; ++k)
            cp = (cp << 6) | (static_cast<unsigned char>(text[i + k]) & 0x3F);
        append_utf8(out, platform::lower_case(cp));
        i += static_cast<std::size_t>(len);
    }
    return out;
}

// Takes exactly one separator, latitude first. "48,8566, 2,3522" has three commas and "91, 0" is
// out of range, so both yield nothing and are searched as text.
std::optional<std::pair<double, double>> coordinate_shortcut(std::string_view text) {
    const std::size_t comma = text.find_first_of(",;");
    if (comma == std::string_view::npos ||
        text.find_first_of(",;", comma + 1) != std::string_view::npos)
        return std::nullopt;
    const auto a = decimal(text.substr(0, comma)), b = decimal(text.substr(comma + 1));
    if (!a || !b || *a < -90 || *a > 90 || *b < -180 || *b > 180)
        return std::nullopt;
    return std::pair{*a, *b};
}

asio_awaitable_response PlaceSearch::api_search(std::string_view url_query) {
    const auto params = parse_query(url_query);
    const std::string q = trim(query_text(params, "q"));
    const std::optional<double> lat = query_number(params, "lat", false);
    const std::optional<double> lon = query_number(params, "lon", false);
    if (q.empty())
        co_return json_text_reply("[]");

    if (const auto coords = coordinate_shortcut(q)) {
        ordered_json one = {
            {"label", fixed_text(coords->first, 6) + ", " + fixed_text(coords->second, 6)},
            {"lat", coords->first},
            {"lon", coords->second},
            {"kind", "coords"}};
        co_return json_reply(ordered_json::array({one}));
    }

    const std::string key = unicode_lower(q);
    // An entry stored at 1000 still answers at 1599 but not at 1600. A stale one stays in the map
    // until a later successful search for the same text overwrites it.
    if (const auto hit = geo_cache_.find(key);
        hit != geo_cache_.end() && unix_now() - hit->second.first < GEO_CACHE_SECONDS)
        co_return json_reply(hit->second.second);

    std::vector<std::pair<std::string, std::string>> query{
        {"q", q}, {"format", "jsonv2"}, {"limit", "8"}, {"addressdetails", "0"}};
    if (lat && lon) {
        // Nominatim takes the box as two corners, longitude first. For latitude 48.5 and longitude
        // 2.5 it runs from 2, 49 to 3, 48. Without a "bounded" parameter it only favours places
        // inside.
        query.emplace_back("viewbox", shortest_text(*lon - 0.5) + "," + shortest_text(*lat + 0.5) +
                                          "," + shortest_text(*lon + 0.5) + "," +
                                          shortest_text(*lat - 0.5));
    }
    std::string failure;
    ordered_json found = ordered_json::array();
    try {
        const ClientResponse answer = co_await http_.get(base_, "/search?" + query_string(query));
        if (answer.status < 200 || answer.status > 299)
            throw std::runtime_error("the service answered with status " +
                                     std::to_string(answer.status));
        const ordered_json body = read_json(answer.body);
        if (!body.is_array())
            throw std::runtime_error("the service sent no list of places");
        for (const auto& place : body) {
            // value() throws on anything but an object, hence the check first; a missing field
            // becomes null, which as_number() turns into no value.
            const auto plat =
                place.is_object() ? as_number(place.value("lat", ordered_json())) : std::nullopt;
            const auto plon =
                place.is_object() ? as_number(place.value("lon", ordered_json())) : std::nullopt;
            // One unreadable place fails the whole search, so a partial list is neither shown nor
            // cached.
            if (!plat || !plon || !place.contains("display_name") ||
                !place["display_name"].is_string())
                throw std::runtime_error("the service sent a place that could not be read");
            const ordered_json type = place.value("type", ordered_json());
            found.push_back({{"label", place["display_name"]},
                             {"lat", *plat},
                             {"lon", *plon},
                             {"kind", type.is_string() ? type : ordered_json("")}});
        }
    } catch (const std::exception& e) {
        failure = e.what();
    }
    if (!failure.empty())
        co_return search_unavailable(failure);
    // Reached only on success, so a failure is not remembered and the next search asks again. An
    // empty list is cached like any other answer.
    geo_cache_[key] = {unix_now(), found};
    co_return json_reply(found);
}

asio_awaitable_response PlaceSearch::api_reverse(std::string_view url_query) {
    const auto params = parse_query(url_query);
    // Dereferenced unchecked: this relies on query_number() not returning empty when its last
    // argument is true.
    const double lat = *query_number(params, "lat", true);
    const double lon = *query_number(params, "lon", true);
    // The fallback label, replaced only once a name has been read; an exception from the request
    // or the parsing leaves it as it is.
    std::string label = fixed_text(lat, 5) + ", " + fixed_text(lon, 5);
    // Built before the co_await: g++ 12 rejects a braced list inside one.
    const std::vector<std::pair<std::string, std::string>> query{{"lat", shortest_text(lat)},
                                                                 {"lon", shortest_text(lon)},
                                                                 {"format", "jsonv2"},
                                                                 {"zoom", "17"}};
    const std::string target = "/reverse?" + query_string(query);
    try {
        const ClientResponse answer = co_await http_.get(base_, target);
        // The status does not matter: a named answer is a name.
        const ordered_json body = read_json(answer.body);
        if (body.is_object() && body.contains("display_name") && body["display_name"].is_string())
            label = body["display_name"].get<std::string>();
    } catch (const std::exception&) {
    }
    co_return json_reply({{"label", label}});
}

}  // namespace wandrel::server
