#include "backend/ctl/commands.hpp"

#include <charconv>
#include <cmath>
#include <iostream>
#include <string_view>

#include <nlohmann/json.hpp>

#include "backend/common/number_text.hpp"

namespace wandrel::ctl {

using nlohmann::ordered_json;

namespace {

constexpr double KMH_PER_MPS = 3.6;

// The whole text as a finite number.
std::optional<double> number_of(std::string_view text) {
    while (!text.empty() && text.front() == ' ')
        text.remove_prefix(1);
    while (!text.empty() && text.back() == ' ')
        text.remove_suffix(1);
    if (!text.empty() && text.front() == '+')
        text.remove_prefix(1);
    double value = 0;
    const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
    if (text.empty() || ec != std::errc{} || end != text.data() + text.size() ||
        !std::isfinite(value))
        return std::nullopt;
    return value;
}

struct Place {
    double lat = 0;
    double lon = 0;
    std::string label;
};

// Text made of nothing but digits, signs, points, commas and spaces is
// meant as coordinates, and a mistake in it must not become a place search.
bool meant_as_coordinates(std::string_view text) {
    return !text.empty() && text.find_first_not_of("0123456789+-., ") == std::string_view::npos;
}

Place coordinates_of(std::string_view text) {
    const auto comma = text.find(',');
    const auto lat = number_of(text.substr(0, comma));
    const auto lon =
        comma == std::string_view::npos ? std::nullopt : number_of(text.substr(comma + 1));
    if (!lat || !lon || *lat < -90 || *lat > 90 || *lon < -180 || *lon > 180)
        throw UsageError("Not a position: \"" + std::string(text) +
                         "\" (LAT,LON in degrees, latitude -90 to 90, longitude -180 to 180)");
    return {*lat, *lon, {}};
}

std::string query_encoded(std::string_view text) {
    static constexpr char HEX[] = "0123456789ABCDEF";
    std::string out;
    for (const unsigned char c : text) {
        if (std::isalnum(c) || c == '-' || c == '_' || c == '.' || c == '~') {
            out += static_cast<char>(c);
        } else {
            out += '%';
            out += HEX[c >> 4];
            out += HEX[c & 15];
        }
    }
    return out;
}

std::string position_text(double lat, double lon) {
    return fixed_text(lat, 6) + ", " + fixed_text(lon, 6);
}

// The server's own words for a failure: `error` of an action, `detail` of a
// refusal, as they are.
std::string failure_text(const Answer& answer, const ordered_json& body) {
    for (const char* key : {"error", "detail"}) {
        if (body.is_object() && body.contains(key)) {
            const auto& text = body[key];
            return text.is_string() ? text.get<std::string>() : text.dump();
        }
    }
    return "The server answered " + std::to_string(answer.status) +
           (answer.body.empty() ? std::string{} : ": " + answer.body);
}

ordered_json checked(const Answer& answer) {
    ordered_json body = ordered_json::parse(answer.body, nullptr, false);
    const bool refused = answer.status >= 300 || body.is_discarded() ||
                         (body.is_object() && body.value("ok", true) == false);
    if (refused)
        throw ActionFailed(failure_text(answer, body));
    return body;
}

ordered_json fetch(const ServerLink& link, const std::string& target) {
    return checked(link.get(target));
}

}  // namespace

namespace {

class Session {
  public:
    Session(const ServerLink& link, const Common& common) : link_(link), common_(common) {}

    // An action with the phone chosen, printed as it came with --json.
    ordered_json act(const std::string& path, ordered_json body = ordered_json::object()) const {
        if (!common_.phone.empty())
            body["udid"] = common_.phone;
        const Answer answer = link_.post("/api/" + path, body.dump());
        ordered_json reply = checked(answer);
        if (common_.json)
            std::cout << answer.body << '\n';
        return reply;
    }

    // Prints the answer as it is with --json; true when the caller prints
    // its own lines instead.
    bool readable(const std::string& raw) const {
        if (common_.json)
            std::cout << raw << '\n';
        return !common_.json;
    }

    void say(const std::string& line) const {
        if (!common_.json)
            std::cout << line << '\n';
    }

    Place place_of(const std::string& text) const {
        if (meant_as_coordinates(text))
            return coordinates_of(text);
        const ordered_json found = fetch(link_, "/api/search?q=" + query_encoded(text));
        if (!found.is_array() || found.empty())
            throw ActionFailed("No place found for \"" + text + "\".");
        const auto& first = found.front();
        Place place{first.at("lat").get<double>(), first.at("lon").get<double>(),
                    first.value("label", text)};
        // On standard error under --json, which leaves standard output to the
        // answer alone.
        (common_.json ? std::cerr : std::cout)
            << "Chose " << place.label << " (" << position_text(place.lat, place.lon) << ") for \""
            << text << "\".\n";
        return place;
    }

    // Metres per second from km/h or a preset's name.
    double speed_of(const std::string& text) const {
        if (const auto kmh = number_of(text)) {
            if (*kmh <= 0)
                throw UsageError("A speed must be above 0 km/h: \"" + text + "\"");
            return *kmh / KMH_PER_MPS;
        }
        const ordered_json state = fetch(link_, "/api/state");
        const auto& presets = state.value("presets", ordered_json::object());
        if (presets.contains(text) && presets[text].is_number())
            return presets[text].get<double>();
        std::string names;
        for (const auto& [name, value] : presets.items())
            names += (names.empty() ? "" : ", ") + name;
        throw UsageError("Not a speed: \"" + text + "\" (km/h, or one of " + names + ")");
    }

    const ServerLink& link() const { return link_; }
    const Common& common() const { return common_; }

  private:
    const ServerLink& link_;
    const Common& common_;
};

ordered_json point_of(const Place& place) {
    ordered_json point{{"lat", place.lat}, {"lon", place.lon}};
    if (!place.label.empty())
        point["label"] = place.label;
    return point;
}

double number_option(const std::string& name, const std::string& text) {
    const auto value = number_of(text);
    if (!value || *value < 0)
        throw UsageError("--" + name + ": not a number of 0 or more: \"" + text + "\"");
    return *value;
}

// The state of the phone asked for (the current one by default): its
// `device` and `mover`.
std::pair<ordered_json, ordered_json> phone_state(const ordered_json& state,
                                                  const std::string& udid, std::string& name) {
    for (const auto& session : state.value("sessions", ordered_json::array())) {
        const bool chosen =
            udid.empty() ? session.value("udid", "") ==
                               state.value("device", ordered_json::object()).value("udid", "")
                         : session.value("udid", "") == udid;
        if (chosen) {
            name = session.value("name", "");
            return {session.value("device", ordered_json::object()),
                    session.value("mover", ordered_json::object())};
        }
    }
    if (!udid.empty())
        throw ActionFailed("No phone in use has the UDID " + udid + ".");
    return {state.value("device", ordered_json::object()),
            state.value("mover", ordered_json::object())};
}

std::string text_or(const ordered_json& value, const std::string& otherwise) {
    return value.is_string() ? value.get<std::string>() : otherwise;
}

}  // namespace

Exit Commands::status() {
    const Answer answer = link_.get("/api/state");
    const ordered_json state = checked(answer);
    Session session(link_, common_);
    if (!session.readable(answer.body))
        return done;
    std::string name;
    const auto [device, mover] = phone_state(state, common_.phone, name);
    std::string phone = text_or(device.value("udid", ordered_json()), "none");
    if (!name.empty())
        phone = name + " (" + phone + ")";
    std::cout << "Phone:    " << phone << ", "
              << text_or(device.value("status", ordered_json()), "?");
    if (state.value("demo", false))
        std::cout << " (demo)";
    std::cout << '\n';
    if (const auto error = device.value("error", ordered_json()); error.is_string())
        std::cout << "Error:    " << error.get<std::string>() << '\n';
    std::cout << "Mode:     " << mover.value("mode", "?")
              << (mover.value("paused", false) ? " (paused)" : "") << '\n';
    const auto position = mover.value("position", ordered_json());
    std::cout << "Position: "
              << (position.is_array() && position.size() >= 2
                      ? position_text(position[0].get<double>(), position[1].get<double>())
                      : std::string("none"))
              << '\n';
    std::cout << "Speed:    " << fixed_text(mover.value("speed", 0.0) * KMH_PER_MPS, 1)
              << " km/h\n";
    if (mover.value("mode", "") == "route") {
        std::cout << "Route:    " << fixed_text(mover.value("route_done", 0.0), 0) << " of "
                  << fixed_text(mover.value("route_total", 0.0), 0) << " m"
                  << (mover.value("loop", false) ? ", looping" : "");
        if (const auto eta = mover.value("eta_s", ordered_json()); eta.is_number())
            std::cout << ", " << fixed_text(eta.get<double>(), 0) << " s to go";
        std::cout << '\n';
    }
    return done;
}

Exit Commands::phones() {
    const Answer answer = link_.get("/api/devices");
    const ordered_json devices = checked(answer);
    if (!Session(link_, common_).readable(answer.body))
        return done;
    if (devices.empty())
        std::cout << "No phone attached.\n";
    for (const auto& phone : devices) {
        std::cout << phone.value("udid", "") << "  " << phone.value("name", "") << "  iOS "
                  << phone.value("ios", "?") << "  " << phone.value("connection", "") << '\n';
    }
    return done;
}

Exit Commands::setup() {
    std::string target = "/api/setup";
    if (!common_.phone.empty())
        target += "?udid=" + query_encoded(common_.phone);
    const Answer answer = link_.get(target);
    const ordered_json setup = checked(answer);
    const bool ready = setup.value("ready", false);
    if (Session(link_, common_).readable(answer.body)) {
        for (const auto& step : setup.value("steps", ordered_json::array())) {
            std::cout << "[" << step.value("state", "") << "] " << step.value("title", "");
            if (const auto detail = step.value("detail", ordered_json()); detail.is_string())
                std::cout << ": " << detail.get<std::string>();
            std::cout << '\n';
            if (const auto fix = step.value("fix", ordered_json());
                fix.is_string() && step.value("state", "") != "ok")
                std::cout << "    " << fix.get<std::string>() << '\n';
        }
        std::cout << (ready ? "Ready." : "Not ready yet.") << '\n';
    }
    return ready ? done : failed;
}

Exit Commands::connect(const std::string& udid) {
    Common chosen = common_;
    if (!udid.empty())
        chosen.phone = udid;
    Session session(link_, chosen);
    const ordered_json reply = session.act("connect");
    const auto device = reply.value("device", ordered_json::object());
    session.say("Connected to " + device.value("name", std::string("the phone")) + " (" +
                device.value("udid", chosen.phone) + ").");
    return done;
}

Exit Commands::disconnect() {
    Session session(link_, common_);
    session.act("disconnect");
    session.say("Disconnected.");
    return done;
}

Exit Commands::restore() {
    Session session(link_, common_);
    session.act("restore");
    session.say("The phone has its real position back.");
    return done;
}

Exit Commands::teleport(const std::string& where) {
    Session session(link_, common_);
    const Place place = session.place_of(where);
    session.act("teleport", point_of(place));
    session.say("Teleported to " + position_text(place.lat, place.lon) + ".");
    return done;
}

Exit Commands::route(const RouteRequest& request) {
    Session session(link_, common_);
    if (request.stops.size() < 2)
        throw UsageError("A route needs two stops or more.");
    ordered_json body = ordered_json::object();
    // Every value is read before anything is looked up, so that a mistake
    // costs no search.
    std::optional<double> wait_s, wait_max_s, pace;
    if (request.wait) {
        const auto dash = request.wait->find('-', 1);
        wait_s = number_option("wait", request.wait->substr(0, dash));
        if (dash != std::string::npos)
            wait_max_s = number_option("wait", request.wait->substr(dash + 1));
    }
    if (request.pace)
        pace = number_option("pace", *request.pace);
    std::vector<std::optional<Place>> stops;
    for (const auto& stop : request.stops)
        stops.push_back(meant_as_coordinates(stop) ? std::optional(coordinates_of(stop))
                                                   : std::nullopt);
    const double speed = request.speed ? session.speed_of(*request.speed)
                                       : fetch(link_, "/api/state")["mover"].value("speed", 1.4);
    ordered_json points = ordered_json::array();
    for (std::size_t i = 0; i < stops.size(); ++i)
        points.push_back(point_of(stops[i] ? *stops[i] : session.place_of(request.stops[i])));
    body["points"] = std::move(points);
    body["speed"] = speed;
    if (request.loop)
        body["loop"] = true;
    if (request.roads) {
        body["follow_roads"] = true;
        body["profile"] = *request.roads;
    }
    if (wait_s)
        body["wait_s"] = *wait_s;
    if (wait_max_s)
        body["wait_max_s"] = *wait_max_s;
    if (pace)
        body["pace_variation"] = *pace;
    session.act("route", std::move(body));
    session.say("On the way through " + std::to_string(stops.size()) + " stops at " +
                fixed_text(speed * KMH_PER_MPS, 1) + " km/h.");
    return done;
}

Exit Commands::pause(bool paused) {
    Session session(link_, common_);
    session.act("pause", {{"paused", paused}});
    session.say(paused ? "Paused." : "Resumed.");
    return done;
}

Exit Commands::stop() {
    Session session(link_, common_);
    session.act("stop");
    session.say("Stopped; the phone keeps its last position.");
    return done;
}

Exit Commands::speed(const std::string& speed) {
    Session session(link_, common_);
    const double mps = session.speed_of(speed);
    session.act("speed", {{"speed", mps}});
    session.say("Speed " + fixed_text(mps * KMH_PER_MPS, 1) + " km/h.");
    return done;
}

Exit Commands::watch() {
    link_.watch([](const std::string& message) {
        // One line each, whatever the server's spacing, for line readers
        // such as jq.
        const ordered_json parsed = ordered_json::parse(message, nullptr, false);
        std::cout << (parsed.is_discarded() ? message : parsed.dump()) << std::endl;
    });
    return done;
}

}  // namespace wandrel::ctl
