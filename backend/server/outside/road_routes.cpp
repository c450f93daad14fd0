#include "road_routes.hpp"

#include <charconv>
#include <cmath>
#include <optional>
#include <stdexcept>
#include <string_view>

#include <nlohmann/json.hpp>

#include "backend/common/char_codes.hpp"
#include "backend/common/json_text.hpp"
#include "backend/common/number_text.hpp"
#include "backend/server/shared/failures.hpp"
#include "backend/server/shared/limits.hpp"

namespace wandrel::server {

using nlohmann::ordered_json;

namespace {

constexpr const char* FETCH_FAILED =
    "Couldn't fetch a road route (no internet, or the routing service is busy). Turn off 'Follow "
    "roads' to move in straight lines instead.";
constexpr const char* NO_ROUTE = "Couldn't find a road route between those points.";
constexpr const char* UNREADABLE = "The routing service sent a road route that could not be read.";
constexpr const char* TOO_LONG = "The routing service sent a road route too long to follow.";

// Follows the parser's events down to routes[0].geometry.coordinates and
// keeps the pairs found there; what the answer lacked is judged at the end,
// in the order a reader of the whole tree would judge it.
class RoadLineReader : public nlohmann::json_sax<ordered_json> {
  public:
    enum class Role { other, root, routes, first_route, geometry, coordinates, pair };

    // Every JSON value, container or not, starts here.
    Role arrives(bool is_object, bool is_array) {
        if (frames_.empty()) {
            root_is_object_ = is_object;
            return is_object ? Role::root : Role::other;
        }
        Frame& parent = frames_.back();
        const std::size_t index = parent.count++;
        switch (parent.role) {
            case Role::root:
                if (parent.key == "routes") {
                    routes_are_list_ = is_array;
                    return is_array ? Role::routes : Role::other;
                }
                return Role::other;
            case Role::routes:
                if (index != 0)
                    return Role::other;
                first_route_is_object_ = is_object;
                return is_object ? Role::first_route : Role::other;
            case Role::first_route:
                if (parent.key != "geometry")
                    return Role::other;
                geometry_is_object_ = is_object;
                return is_object ? Role::geometry : Role::other;
            case Role::geometry:
                if (parent.key != "coordinates")
                    return Role::other;
                coordinates_are_list_ = is_array;
                return is_array ? Role::coordinates : Role::other;
            case Role::coordinates:
                if (!is_array)
                    unreadable_ = true;
                return is_array ? Role::pair : Role::other;
            case Role::pair:
                // Scalars are judged in scalar().
                if (index < 2 && (is_object || is_array))
                    unreadable_ = true;
                return Role::other;
            case Role::other:
                return Role::other;
        }
        return Role::other;
    }

    void scalar(std::optional<double> number) {
        const bool in_pair = !frames_.empty() && frames_.back().role == Role::pair;
        const std::size_t index = in_pair ? frames_.back().count : 0;
        arrives(false, false);
        if (!in_pair || index >= 2)
            return;
        if (!number || !std::isfinite(*number))
            unreadable_ = true;
        else
            pair_[index] = *number;
    }

    bool null() override {
        scalar(std::nullopt);
        return true;
    }
    bool boolean(bool) override {
        scalar(std::nullopt);
        return true;
    }
    bool number_integer(number_integer_t n) override {
        scalar(static_cast<double>(n));
        return true;
    }
    bool number_unsigned(number_unsigned_t n) override {
        scalar(static_cast<double>(n));
        return true;
    }
    bool number_float(number_float_t n, const string_t&) override {
        scalar(n);
        return true;
    }
    bool string(string_t& text) override {
        if (frames_.size() == 1 && frames_.back().role == Role::root &&
            frames_.back().key == "code")
            code_ok_ = text == "Ok";
        scalar(std::nullopt);
        return true;
    }
    bool binary(binary_t&) override {
        scalar(std::nullopt);
        return true;
    }
    bool start_object(std::size_t) override {
        frames_.push_back({arrives(true, false), 0, {}});
        return true;
    }
    bool key(string_t& name) override {
        frames_.back().key = name;
        return true;
    }
    bool end_object() override {
        frames_.pop_back();
        return true;
    }
    bool start_array(std::size_t) override {
        frames_.push_back({arrives(false, true), 0, {}});
        return true;
    }
    bool end_array() override {
        const Frame done = frames_.back();
        frames_.pop_back();
        if (done.role == Role::pair) {
            if (done.count < 2)
                unreadable_ = true;
            else if (line_.size() < MAX_ROAD_LINE_POINTS)
                line_.push_back({pair_[1], pair_[0]});
            else
                too_long_ = true;
        }
        return true;
    }
    bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception&) override {
        return false;
    }

    // The line, or the failure the answer shows.
    std::vector<motion::Coord> line() {
        if (!root_is_object_ || !code_ok_)
            throw RoadRouteFailed(NO_ROUTE);
        if (!routes_are_list_ || !first_route_is_object_ || !geometry_is_object_ ||
            !coordinates_are_list_ || unreadable_)
            throw RoadRouteFailed(UNREADABLE);
        if (too_long_)
            throw RoadRouteFailed(TOO_LONG);
        return std::move(line_);
    }

  private:
    struct Frame {
        Role role;
        std::size_t count;  // values so far
        std::string key;    // in an object: the member being read
    };
    std::vector<Frame> frames_;
    bool root_is_object_ = false, code_ok_ = false, routes_are_list_ = false,
         first_route_is_object_ = false, geometry_is_object_ = false, coordinates_are_list_ = false,
         unreadable_ = false, too_long_ = false;
    double pair_[2] = {0, 0};
    std::vector<motion::Coord> line_;
};

// A strict reader of JSON text that hands its values to a SAX handler. The
// general parser is too slow for a line at the limit (a 100,000-point
// answer took some 45 ms); this one takes numbers with from_chars and
// refuses what the general parser refuses: bad grammar, ill-formed UTF-8,
// lone surrogates, numbers beyond a double, text after the value.
template <class Handler>
class JsonWalker {
  public:
    JsonWalker(std::string_view text, Handler& handler)
        : p_(text.data()), end_(p_ + text.size()), handler_(handler) {}

    bool walk() {
        if (!value(0))
            return false;
        skip_space();
        return p_ == end_;
    }

  private:
    void skip_space() {
        while (p_ < end_ && (*p_ == ' ' || *p_ == '\t' || *p_ == '\n' || *p_ == '\r'))
            ++p_;
    }

    bool literal(std::string_view word) {
        if (static_cast<std::size_t>(end_ - p_) < word.size() ||
            std::string_view(p_, word.size()) != word)
            return false;
        p_ += word.size();
        return true;
    }

    bool value(int depth) {
        skip_space();
        if (p_ == end_)
            return false;
        switch (*p_) {
            case '{':
                return object(depth + 1);
            case '[':
                return array(depth + 1);
            case '"':
                return string_text(text_) && handler_.string(text_);
            case 't':
                return literal("true") && handler_.boolean(true);
            case 'f':
                return literal("false") && handler_.boolean(false);
            case 'n':
                return literal("null") && handler_.null();
            default:
                return number();
        }
    }

    bool object(int depth) {
        if (depth > JSON_DEPTH_LIMIT || !handler_.start_object(std::size_t(-1)))
            return false;
        ++p_;
        skip_space();
        if (p_ < end_ && *p_ == '}') {
            ++p_;
            return handler_.end_object();
        }
        for (;;) {
            skip_space();
            if (p_ == end_ || *p_ != '"' || !string_text(text_) || !handler_.key(text_))
                return false;
            skip_space();
            if (p_ == end_ || *p_++ != ':' || !value(depth))
                return false;
            skip_space();
            if (p_ == end_)
                return false;
            const char c = *p_++;
            if (c == '}')
                return handler_.end_object();
            if (c != ',')
                return false;
        }
    }

    bool array(int depth) {
        if (depth > JSON_DEPTH_LIMIT || !handler_.start_array(std::size_t(-1)))
            return false;
        ++p_;
        skip_space();
        if (p_ < end_ && *p_ == ']') {
            ++p_;
            return handler_.end_array();
        }
        for (;;) {
            if (!value(depth))
                return false;
            skip_space();
            if (p_ == end_)
                return false;
            const char c = *p_++;
            if (c == ']')
                return handler_.end_array();
            if (c != ',')
                return false;
        }
    }

    bool number() {
        const char* start = p_;
        auto digits = [&] {
            const char* from = p_;
            while (p_ < end_ && *p_ >= '0' && *p_ <= '9')
                ++p_;
            return p_ - from;
        };
        if (p_ < end_ && *p_ == '-')
            ++p_;
        if (p_ < end_ && *p_ == '0')
            ++p_;
        else if (digits() == 0)
            return false;
        if (p_ < end_ && *p_ == '.') {
            ++p_;
            if (digits() == 0)
                return false;
        }
        if (p_ < end_ && (*p_ == 'e' || *p_ == 'E')) {
            ++p_;
            if (p_ < end_ && (*p_ == '+' || *p_ == '-'))
                ++p_;
            if (digits() == 0)
                return false;
        }
        double number = 0;
        const auto [ptr, ec] = std::from_chars(start, p_, number);
        if (ec != std::errc() || ptr != p_ || !std::isfinite(number))
            return false;
        return handler_.number_float(number, empty_);
    }

    bool code_unit(unsigned& unit) {
        if (end_ - p_ < 4)
            return false;
        unit = 0;
        for (int i = 0; i < 4; ++i) {
            const int h = hex_digit_value(*p_++);
            if (h < 0)
                return false;
            unit = unit * 16 + static_cast<unsigned>(h);
        }
        return true;
    }

    // One well-formed UTF-8 sequence of two to four bytes, copied as it is.
    bool multibyte(std::string& out) {
        const auto b = [&](std::ptrdiff_t i) { return static_cast<unsigned char>(p_[i]); };
        const unsigned char lead = b(0);
        int length = 0;
        unsigned char low = 0x80, high = 0xBF;  // the allowed range of the second byte
        if (lead >= 0xC2 && lead <= 0xDF) {
            length = 2;
        } else if (lead >= 0xE0 && lead <= 0xEF) {
            length = 3;
            if (lead == 0xE0)
                low = 0xA0;
            if (lead == 0xED)
                high = 0x9F;
        } else if (lead >= 0xF0 && lead <= 0xF4) {
            length = 4;
            if (lead == 0xF0)
                low = 0x90;
            if (lead == 0xF4)
                high = 0x8F;
        } else {
            return false;
        }
        if (end_ - p_ < length || b(1) < low || b(1) > high)
            return false;
        for (int i = 2; i < length; ++i)
            if (b(i) < 0x80 || b(i) > 0xBF)
                return false;
        out.append(p_, static_cast<std::size_t>(length));
        p_ += length;
        return true;
    }

    bool string_text(std::string& out) {
        out.clear();
        ++p_;  // the opening quote
        while (p_ < end_) {
            const unsigned char c = static_cast<unsigned char>(*p_);
            if (c == '"') {
                ++p_;
                return true;
            }
            if (c < 0x20)
                return false;
            if (c >= 0x80) {
                if (!multibyte(out))
                    return false;
                continue;
            }
            ++p_;
            if (c != '\\') {
                out += static_cast<char>(c);
                continue;
            }
            if (p_ == end_)
                return false;
            switch (*p_++) {
                case '"':
                    out += '"';
                    break;
                case '\\':
                    out += '\\';
                    break;
                case '/':
                    out += '/';
                    break;
                case 'b':
                    out += '\b';
                    break;
                case 'f':
                    out += '\f';
                    break;
                case 'n':
                    out += '\n';
                    break;
                case 'r':
                    out += '\r';
                    break;
                case 't':
                    out += '\t';
                    break;
                case 'u': {
                    unsigned unit = 0;
                    if (!code_unit(unit))
                        return false;
                    if (unit >= 0xDC00 && unit <= 0xDFFF)
                        return false;
                    if (unit >= 0xD800 && unit <= 0xDBFF) {
                        unsigned second = 0;
                        if (!literal("\\u") || !code_unit(second) || second < 0xDC00 ||
                            second > 0xDFFF)
                            return false;
                        unit = 0x10000 + ((unit - 0xD800) << 10) + (second - 0xDC00);
                    }
                    append_utf8(out, static_cast<char32_t>(unit));
                    break;
                }
                default:
                    return false;
            }
        }
        return false;
    }

    const char* p_;
    const char* end_;
    Handler& handler_;
    std::string text_;
    const std::string empty_;
};

}  // namespace

std::string osrm_profile(const std::string& profile) {
    if (profile == "bike")
        return "bike";
    if (profile == "car")
        return "driving";
    return "foot";
}

std::string osrm_coordinates(const std::vector<motion::Coord>& stops) {
    std::string out;
    for (const auto& stop : stops) {
        if (!out.empty())
            out += ';';
        append_shortest(out, stop.lon);
        out += ',';
        append_shortest(out, stop.lat);
    }
    return out;
}

std::vector<motion::Coord> read_road_line(std::string_view answer) {
    // Far more text than a line at the limit takes is not worth reading.
    if (answer.size() > MAX_ROAD_ANSWER_BYTES)
        throw RoadRouteFailed(TOO_LONG);
    RoadLineReader reader;
    if (!JsonWalker(answer, reader).walk())
        throw RoadRouteFailed(FETCH_FAILED);
    return reader.line();
}

void append_points_json(std::string& out, const std::vector<motion::Coord>& points) {
    out.reserve(out.size() + points.size() * 24 + 2);
    out += '[';
    for (std::size_t i = 0; i < points.size(); ++i) {
        out += i == 0 ? "[" : ",[";
        append_json_number(out, points[i].lat);
        out += ',';
        append_json_number(out, points[i].lon);
        out += ']';
    }
    out += ']';
}

boost::asio::awaitable<std::vector<motion::Coord>> osrm_route(HttpClient& http,
                                                              const ServiceBase& osrm,
                                                              std::vector<motion::Coord> stops,
                                                              std::string profile) {
    const std::string target = "/route/v1/" + osrm_profile(profile) + "/" +
                               osrm_coordinates(stops) +
                               "?overview=full&geometries=geojson&steps=false";
    ClientResponse answer;
    bool fetched = false;
    try {
        answer = co_await http.get(osrm, target);
        fetched = answer.status >= 200 && answer.status <= 299;
    } catch (const std::exception&) {
    }
    if (!fetched)
        throw RoadRouteFailed(FETCH_FAILED);
    co_return read_road_line(answer.body);
}

}  // namespace wandrel::server
