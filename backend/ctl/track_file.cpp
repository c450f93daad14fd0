#include "backend/ctl/track_file.hpp"

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cmath>
#include <cstring>
#include <fstream>
#include <map>
#include <sstream>

#include <boost/property_tree/detail/rapidxml.hpp>
#include <nlohmann/json.hpp>

#include "backend/common/char_codes.hpp"
#include "backend/server/shared/records.hpp"

namespace wandrel::ctl {

namespace {

namespace rapidxml = boost::property_tree::detail::rapidxml;
using Node = rapidxml::xml_node<char>;
using nlohmann::ordered_json;

constexpr const char* NOT_XML = "That file could not be read: it is not a GPX or KML file.";
// Latest time a point may carry, in seconds since 1970.
constexpr double MAX_TIME_S = 1e12;

struct Unreadable {};

bool is_space(char c) {
    return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v';
}

std::string_view trimmed(std::string_view s) {
    while (!s.empty() && is_space(s.front()))
        s.remove_prefix(1);
    while (!s.empty() && is_space(s.back()))
        s.remove_suffix(1);
    return s;
}

// Only XML's own five entities and character references: a file names no
// entity of its own, for no document type is ever read.
std::string decoded(std::string_view raw) {
    std::string out;
    out.reserve(raw.size());
    for (std::size_t i = 0; i < raw.size(); ++i) {
        if (raw[i] != '&') {
            out += raw[i];
            continue;
        }
        const auto end = raw.find(';', i);
        if (end == std::string_view::npos)
            throw Unreadable{};
        const std::string_view name = raw.substr(i + 1, end - i - 1);
        static const std::map<std::string_view, char> NAMED{
            {"lt", '<'}, {"gt", '>'}, {"amp", '&'}, {"quot", '"'}, {"apos", '\''}};
        if (const auto found = NAMED.find(name); found != NAMED.end()) {
            out += found->second;
        } else if (name.size() >= 2 && name[0] == '#') {
            const bool hex = name[1] == 'x';
            const std::string_view digits = name.substr(hex ? 2 : 1);
            unsigned long code = 0;
            const auto [ptr, ec] =
                std::from_chars(digits.data(), digits.data() + digits.size(), code, hex ? 16 : 10);
            if (digits.empty() || ec != std::errc{} || ptr != digits.data() + digits.size() ||
                code == 0 || code > 0x10FFFF || (code >= 0xD800 && code <= 0xDFFF))
                throw Unreadable{};
            append_utf8(out, static_cast<char32_t>(code));
        } else {
            throw Unreadable{};
        }
        i = end;
    }
    return out;
}

std::string_view name_of(const Node* node) {
    return {node->name(), node->name_size()};
}

std::string_view local_name(const Node* node) {
    const std::string_view name = name_of(node);
    const auto colon = name.rfind(':');
    return colon == std::string_view::npos ? name : name.substr(colon + 1);
}

// A prefix is used only where it was declared, as a namespace-aware
// parser requires.
void check_prefixes(const Node* node, std::vector<std::string_view>& declared) {
    const std::size_t outer = declared.size();
    for (auto* a = node->first_attribute(); a; a = a->next_attribute()) {
        const std::string_view name(a->name(), a->name_size());
        if (name.starts_with("xmlns:"))
            declared.push_back(name.substr(6));
    }
    const auto known = [&](std::string_view qualified) {
        const auto colon = qualified.find(':');
        if (colon == std::string_view::npos)
            return true;
        const std::string_view prefix = qualified.substr(0, colon);
        return prefix == "xml" || prefix == "xmlns" ||
               std::find(declared.begin(), declared.end(), prefix) != declared.end();
    };
    if (!known(name_of(node)))
        throw Unreadable{};
    for (auto* a = node->first_attribute(); a; a = a->next_attribute()) {
        if (!known({a->name(), a->name_size()}))
            throw Unreadable{};
        decoded({a->value(), a->value_size()});
    }
    for (auto* c = node->first_node(); c; c = c->next_sibling()) {
        if (c->type() == rapidxml::node_element)
            check_prefixes(c, declared);
        else if (c->type() == rapidxml::node_data)
            decoded({c->value(), c->value_size()});
    }
    declared.resize(outer);
}

// Elements by local name, whatever namespace or prefix the file uses: the
// descendants in document order, or the first child.
void collect(const Node* node, std::string_view name, std::vector<const Node*>& into) {
    for (auto* c = node->first_node(); c; c = c->next_sibling()) {
        if (c->type() != rapidxml::node_element)
            continue;
        if (local_name(c) == name)
            into.push_back(c);
        collect(c, name, into);
    }
}

std::vector<const Node*> all(const Node* node, std::string_view name) {
    std::vector<const Node*> found;
    collect(node, name, found);
    return found;
}

const Node* child(const Node* node, std::string_view name) {
    if (!node)
        return nullptr;
    for (auto* c = node->first_node(); c; c = c->next_sibling())
        if (c->type() == rapidxml::node_element && local_name(c) == name)
            return c;
    return nullptr;
}

void append_content(const Node* node, std::string& out) {
    for (auto* c = node->first_node(); c; c = c->next_sibling()) {
        if (c->type() == rapidxml::node_data)
            out += decoded({c->value(), c->value_size()});
        else if (c->type() == rapidxml::node_cdata)
            out.append(c->value(), c->value_size());
        else if (c->type() == rapidxml::node_element)
            append_content(c, out);
    }
}

std::string content(const Node* node) {
    std::string out;
    append_content(node, out);
    return out;
}

// The element's text without its surrounding space; none when empty.
std::optional<std::string> text(const Node* node) {
    if (!node)
        return std::nullopt;
    const std::string all_text = content(node);
    const std::string_view kept = trimmed(all_text);
    return kept.empty() ? std::nullopt : std::optional(std::string(kept));
}

std::optional<std::string> attribute(const Node* node, std::string_view name) {
    for (auto* a = node->first_attribute(); a; a = a->next_attribute())
        if (std::string_view(a->name(), a->name_size()) == name)
            return decoded({a->value(), a->value_size()});
    return std::nullopt;
}

// A decimal number as files write it ("-12.5", ".5", "1e3"); anything else,
// an empty or missing value among them, is none.
double decimal(std::optional<std::string_view> written) {
    constexpr double NONE = std::nan("");
    if (!written)
        return NONE;
    const std::string_view s = trimmed(*written);
    std::size_t i = (!s.empty() && (s[0] == '+' || s[0] == '-')) ? 1 : 0;
    const std::size_t start = i;
    const auto digits = [&] {
        const std::size_t from = i;
        while (i < s.size() && s[i] >= '0' && s[i] <= '9')
            ++i;
        return i - from;
    };
    std::size_t whole = digits();
    std::size_t fraction = 0;
    if (i < s.size() && s[i] == '.') {
        ++i;
        fraction = digits();
    }
    if (whole + fraction == 0)
        return NONE;
    if (i < s.size() && (s[i] == 'e' || s[i] == 'E')) {
        ++i;
        if (i < s.size() && (s[i] == '+' || s[i] == '-'))
            ++i;
        if (digits() == 0)
            return NONE;
    }
    if (i != s.size())
        return NONE;
    const std::string_view number = s.substr(start);
    double value = 0;
    std::from_chars(number.data(), number.data() + number.size(), value);
    return s[0] == '-' ? -value : value;
}

bool is_place(double lat, double lon) {
    return std::isfinite(lat) && std::isfinite(lon) && std::abs(lat) <= 90 && std::abs(lon) <= 180;
}

std::int64_t days_from_civil(std::int64_t y, unsigned m, unsigned d) {
    y -= m <= 2;
    const std::int64_t era = (y >= 0 ? y : y - 399) / 400;
    const auto yoe = static_cast<unsigned>(y - era * 400);
    const unsigned doy = (153 * (m + (m > 2 ? -3 : 9)) + 2) / 5 + d - 1;
    const unsigned doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
    return era * 146097 + static_cast<std::int64_t>(doe) - 719468;
}

// An ISO 8601 time as GPX and KML write it ("2024-05-01T07:00:00Z",
// "…+02:00", a date alone), in seconds since 1970 to the millisecond; a
// time without a zone is UTC. None for a time that is missing, written
// otherwise, or out of range. A day past its month's end runs into the
// next month, as browsers read it.
std::optional<double> seconds(const std::optional<std::string>& when) {
    if (!when)
        return std::nullopt;
    const std::string_view s = *when;
    std::size_t i = 0;
    const auto number = [&](std::size_t width) -> std::optional<int> {
        if (i + width > s.size())
            return std::nullopt;
        int value = 0;
        for (std::size_t k = 0; k < width; ++k) {
            const char c = s[i + k];
            if (c < '0' || c > '9')
                return std::nullopt;
            value = value * 10 + (c - '0');
        }
        i += width;
        return value;
    };
    const auto literal = [&](char c) {
        if (i < s.size() && s[i] == c) {
            ++i;
            return true;
        }
        return false;
    };
    const auto year = number(4);
    if (!year || !literal('-'))
        return std::nullopt;
    const auto month = number(2);
    if (!month || !literal('-'))
        return std::nullopt;
    const auto day = number(2);
    if (!day)
        return std::nullopt;
    int hour = 0, minute = 0, second = 0, ms = 0, offset_min = 0;
    if (literal('T')) {
        const auto h = number(2);
        if (!h || !literal(':'))
            return std::nullopt;
        const auto m = number(2);
        if (!m)
            return std::nullopt;
        hour = *h;
        minute = *m;
        if (literal(':')) {
            const auto sec = number(2);
            if (!sec)
                return std::nullopt;
            second = *sec;
            if (literal('.')) {
                std::size_t digits = 0;
                for (; i < s.size() && s[i] >= '0' && s[i] <= '9'; ++i, ++digits)
                    if (digits < 3)
                        ms = ms * 10 + (s[i] - '0');
                if (digits == 0)
                    return std::nullopt;
                for (std::size_t k = digits; k < 3; ++k)
                    ms *= 10;
            }
        }
        if (!literal('Z') && i < s.size()) {
            const char sign = s[i];
            if (sign != '+' && sign != '-')
                return std::nullopt;
            ++i;
            const auto oh = number(2);
            if (!oh || !literal(':'))
                return std::nullopt;
            const auto om = number(2);
            if (!om || *oh > 23 || *om > 59)
                return std::nullopt;
            offset_min = (sign == '-' ? -1 : 1) * (*oh * 60 + *om);
        }
    }
    if (i != s.size())
        return std::nullopt;
    const bool midnight_after = hour == 24 && minute == 0 && second == 0 && ms == 0;
    if (*month < 1 || *month > 12 || *day < 1 || *day > 31 || (hour > 23 && !midnight_after) ||
        minute > 59 || second > 59)
        return std::nullopt;
    const std::int64_t days = days_from_civil(*year, static_cast<unsigned>(*month), 1) + *day - 1;
    const std::int64_t whole_ms =
        ((days * 86400 + hour * 3600 + minute * 60 + second) - offset_min * 60) * 1000 + ms;
    const double t = static_cast<double>(whole_ms) / 1000;
    return t >= 0 && t <= MAX_TIME_S ? std::optional(t) : std::nullopt;
}

struct ReadPoint {
    double lat = 0;
    double lon = 0;
    std::optional<std::string> label;
    std::optional<double> time;
};

struct Reading {
    std::optional<std::string> name;
    std::vector<ReadPoint> line;
    std::vector<ReadPoint> stops;
    std::vector<ReadPoint> waypoints;
};

Reading from_gpx(const Node* root) {
    const auto point_of = [](const Node* el) {
        return ReadPoint{decimal(attribute(el, "lat")), decimal(attribute(el, "lon")),
                         text(child(el, "name")), seconds(text(child(el, "time")))};
    };
    const auto places = [&](std::string_view name) {
        std::vector<ReadPoint> out;
        for (const Node* el : all(root, name))
            if (ReadPoint p = point_of(el); is_place(p.lat, p.lon))
                out.push_back(std::move(p));
        return out;
    };
    Reading read;
    const auto first = [&](std::string_view name) -> const Node* {
        const auto found = all(root, name);
        return found.empty() ? nullptr : found.front();
    };
    for (const Node* named : {child(root, "metadata"), first("trk"), first("rte")}) {
        if (auto name = text(child(named, "name"))) {
            read.name = std::move(name);
            break;
        }
    }
    read.line = places("trkpt");
    read.stops = places("rtept");
    read.waypoints = places("wpt");
    return read;
}

// Whitespace-separated tuples, each split at `comma` (or at nothing).
std::vector<std::vector<double>> tuples(const std::optional<std::string>& s, bool comma) {
    std::vector<std::vector<double>> out;
    std::string_view rest = s ? std::string_view(*s) : std::string_view();
    while (true) {
        while (!rest.empty() && is_space(rest.front()))
            rest.remove_prefix(1);
        if (rest.empty())
            break;
        std::size_t end = 0;
        while (end < rest.size() && !is_space(rest[end]))
            ++end;
        std::string_view tuple = rest.substr(0, end);
        rest.remove_prefix(end);
        std::vector<double> values;
        if (!comma) {
            values.push_back(decimal(tuple));
        } else {
            for (;;) {
                const auto at = tuple.find(',');
                values.push_back(decimal(tuple.substr(0, at)));
                if (at == std::string_view::npos)
                    break;
                tuple.remove_prefix(at + 1);
            }
        }
        out.push_back(std::move(values));
    }
    return out;
}

// KML writes "lon,lat[,alt]" tuples; a gx:Track pairs <when> with "lon lat alt".
Reading from_kml(const Node* root) {
    Reading read;
    // Named after the first line with a name.
    std::optional<std::string> line_name;
    const auto name_line = [&](const std::optional<std::string>& name) {
        if (!line_name)
            line_name = name;
    };
    for (const Node* mark : all(root, "Placemark")) {
        const auto name = text(child(mark, "name"));
        for (const Node* point : all(mark, "Point")) {
            const auto found = tuples(text(child(point, "coordinates")), true);
            if (found.empty() || found.front().size() < 2)
                continue;
            const double lon = found.front()[0], lat = found.front()[1];
            if (is_place(lat, lon))
                read.waypoints.push_back({lat, lon, name, std::nullopt});
        }
        for (const Node* string : all(mark, "LineString")) {
            for (const auto& tuple : tuples(text(child(string, "coordinates")), true))
                if (tuple.size() >= 2 && is_place(tuple[1], tuple[0]))
                    read.line.push_back({tuple[1], tuple[0], std::nullopt, std::nullopt});
            name_line(name);
        }
        for (const Node* track : all(mark, "Track")) {
            std::vector<std::optional<double>> whens;
            for (const Node* when : all(track, "when"))
                whens.push_back(seconds(text(when)));
            const auto coords = all(track, "coord");
            for (std::size_t i = 0; i < coords.size(); ++i) {
                std::vector<double> values;
                for (const auto& tuple : tuples(content(coords[i]), false))
                    values.push_back(tuple.front());
                if (values.size() >= 2 && is_place(values[1], values[0]))
                    read.line.push_back({values[1], values[0], std::nullopt,
                                         i < whens.size() ? whens[i] : std::nullopt});
            }
            name_line(name);
        }
    }
    const auto documents = all(root, "Document");
    read.name = documents.empty() ? std::nullopt : text(child(documents.front(), "name"));
    if (!read.name)
        read.name = line_name;
    return read;
}

// A point's time that goes back in time says nothing of the pace: it is
// dropped. Without two times left, the track is untimed.
std::optional<std::vector<std::optional<double>>> times_or_none(
    const std::vector<ReadPoint>& line) {
    std::vector<std::optional<double>> kept;
    double last = -INFINITY;
    std::size_t known = 0;
    for (const ReadPoint& p : line) {
        if (!p.time || *p.time < last) {
            kept.push_back(std::nullopt);
            continue;
        }
        last = *p.time;
        kept.push_back(p.time);
        ++known;
    }
    if (known < 2)
        return std::nullopt;
    return kept;
}

TrackPlace place_of(const ReadPoint& p) {
    return {p.lat, p.lon, p.label};
}

// The first element of the document; a file with a document type, or
// anything but one element at its top, is no track file.
const Node* root_of(rapidxml::xml_document<char>& doc) {
    const Node* root = nullptr;
    for (auto* node = doc.first_node(); node; node = node->next_sibling()) {
        if (node->type() == rapidxml::node_doctype)
            throw TrackFileError(
                "That file declares a document type; Wandrel reads GPX and KML files without one.");
        if (node->type() == rapidxml::node_element) {
            if (root)
                throw Unreadable{};
            root = node;
        } else if (node->type() == rapidxml::node_data || node->type() == rapidxml::node_cdata) {
            throw Unreadable{};
        }
    }
    if (!root)
        throw Unreadable{};
    std::vector<std::string_view> declared;
    check_prefixes(root, declared);
    return root;
}

}  // namespace

TrackFile read_track_file(std::string_view source) {
    if (source.find('\0') != std::string_view::npos)
        throw TrackFileError(NOT_XML);
    std::vector<char> text(source.begin(), source.end());
    text.push_back('\0');
    rapidxml::xml_document<char> doc;
    Reading read;
    try {
        constexpr int FLAGS = rapidxml::parse_no_entity_translation | rapidxml::parse_doctype_node |
                              rapidxml::parse_validate_closing_tags;
        doc.parse<FLAGS>(text.data());
        const Node* root = root_of(doc);
        const std::string_view kind = local_name(root);
        if (kind == "gpx")
            read = from_gpx(root);
        else if (kind == "kml")
            read = from_kml(root);
        else
            throw TrackFileError("That file is neither a GPX nor a KML file.");
    } catch (const rapidxml::parse_error&) {
        throw TrackFileError(NOT_XML);
    } catch (const Unreadable&) {
        throw TrackFileError(NOT_XML);
    }
    if (read.line.size() > server::MAX_LINE_POINTS)
        throw TrackFileError("The track has " + std::to_string(read.line.size()) +
                             " points; Wandrel plays tracks of at most " +
                             std::to_string(server::MAX_LINE_POINTS) + " points.");
    TrackFile file;
    file.name = read.name;
    // A track of one point is a place, not a line.
    if (read.line.size() == 1)
        file.stops.push_back(place_of(read.line.front()));
    for (const ReadPoint& p : read.stops)
        file.stops.push_back(place_of(p));
    if (read.line.size() >= 2) {
        for (const ReadPoint& p : read.line)
            file.line.push_back({p.lat, p.lon});
        file.times = times_or_none(read.line);
    }
    for (const ReadPoint& p : read.waypoints)
        file.waypoints.push_back(place_of(p));
    if (file.line.empty() && file.stops.empty() && file.waypoints.empty())
        throw TrackFileError("The file holds no points.");
    return file;
}

TrackFile read_track_file(const std::filesystem::path& path) {
    std::ifstream in(path, std::ios::binary);
    if (!in)
        throw TrackFileError("Cannot read " + path.string() + ": " + std::strerror(errno) + ".");
    std::ostringstream source;
    source << in.rdbuf();
    if (in.bad())
        throw TrackFileError("Cannot read " + path.string() + ".");
    try {
        return read_track_file(source.view());
    } catch (const TrackFileError& e) {
        throw TrackFileError(path.string() + ": " + e.what());
    }
}

void to_json(ordered_json& out, const TrackFile& file) {
    const auto places = [](const std::vector<TrackPlace>& list) {
        ordered_json out = ordered_json::array();
        for (const TrackPlace& p : list)
            out.push_back({{"lat", p.lat},
                           {"lon", p.lon},
                           {"label", p.label ? ordered_json(*p.label) : ordered_json(nullptr)}});
        return out;
    };
    out = ordered_json::object();
    out["name"] = file.name ? ordered_json(*file.name) : ordered_json(nullptr);
    out["line"] = nullptr;
    if (!file.line.empty()) {
        out["line"] = ordered_json::array();
        for (const auto& [lat, lon] : file.line)
            out["line"].push_back({lat, lon});
    }
    out["times"] = nullptr;
    if (file.times) {
        out["times"] = ordered_json::array();
        for (const auto& t : *file.times)
            out["times"].push_back(t ? ordered_json(*t) : ordered_json(nullptr));
    }
    out["stops"] = places(file.stops);
    out["waypoints"] = places(file.waypoints);
}

}  // namespace wandrel::ctl
