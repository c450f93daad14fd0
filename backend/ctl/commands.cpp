#include "backend/ctl/commands.hpp"

#include <unistd.h>

#include <algorithm>
#include <charconv>
#include <chrono>
#include <cmath>
#include <filesystem>
#include <iostream>
#include <string_view>
#include <thread>

#include <nlohmann/json.hpp>

#include "backend/common/number_text.hpp"
#include "backend/ctl/track_file.hpp"
#include "backend/motion/route_plan.hpp"
#include "backend/platform/interrupt_latch.hpp"

namespace wandrel::ctl {

using nlohmann::ordered_json;

namespace {

// A failure's kind as the device layer names it: "RuntimeError",
// "DeviceError", "NotTrustedError".
std::size_t kind_length(std::string_view text) {
    std::size_t n = 0;
    while (n < text.size() && (std::isalnum(static_cast<unsigned char>(text[n])) || text[n] == '_'))
        ++n;
    const auto name = text.substr(0, n);
    const bool kind = !name.empty() && std::isupper(static_cast<unsigned char>(name.front())) &&
                      (name.ends_with("Error") || name.ends_with("Exception"));
    return kind && text.substr(n, 2) == ": " ? n + 2 : 0;
}

}  // namespace

std::string without_kind(std::string_view text) {
    // At the start, and after each ": ", where one text wraps another
    // ("Lost the phone connection: DeviceError: ...").
    std::string out;
    bool at_start = true;
    while (!text.empty()) {
        if (at_start) {
            if (const auto n = kind_length(text)) {
                text.remove_prefix(n);
                continue;
            }
        }
        at_start = text.starts_with(": ");
        const std::size_t step = at_start ? 2 : 1;
        out += text.substr(0, step);
        text.remove_prefix(step);
    }
    return out;
}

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

    // An action with the phone chosen, printed as it came with --json
    // unless what follows it prints lines of its own.
    ordered_json act(const std::string& path, ordered_json body = ordered_json::object(),
                     bool printed = true) const {
        if (!common_.phone.empty())
            body["udid"] = common_.phone;
        const Answer answer = link_.post("/api/" + path, body.dump());
        ordered_json reply = checked(answer);
        if (common_.json && printed)
            std::cout << answer.body << '\n';
        return reply;
    }

    // One line of JSON of the client's own, under --json.
    void say_json(const ordered_json& line) const {
        if (common_.json)
            std::cout << line.dump() << std::endl;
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

// The members of a route's body that its settings give, each read before
// anything is sent or looked up.
ordered_json settings_members(const RouteSettings& settings) {
    ordered_json members = ordered_json::object();
    std::optional<double> wait_s, wait_max_s, pace;
    if (settings.wait) {
        const auto dash = settings.wait->find('-', 1);
        wait_s = number_option("wait", settings.wait->substr(0, dash));
        if (dash != std::string::npos)
            wait_max_s = number_option("wait", settings.wait->substr(dash + 1));
    }
    if (settings.pace)
        pace = number_option("pace", *settings.pace);
    if (settings.loop)
        members["loop"] = true;
    if (settings.roads) {
        members["follow_roads"] = true;
        members["profile"] = *settings.roads;
    }
    if (wait_s)
        members["wait_s"] = *wait_s;
    if (wait_max_s)
        members["wait_max_s"] = *wait_max_s;
    if (pace)
        members["pace_variation"] = *pace;
    return members;
}

double speed_or_current(const Session& session, const RouteSettings& settings) {
    if (settings.speed)
        return session.speed_of(*settings.speed);
    // While a timed track plays, "speed" is its recorded pace; the setting
    // is "chosen_speed" then.
    const ordered_json mover = fetch(session.link(), "/api/state")["mover"];
    return mover.value("chosen_speed", mover.value("speed", 1.4));
}

using platform::InterruptLatch;

std::string distance_text(double metres) {
    return metres < 1000 ? fixed_text(metres, 0) + " m" : fixed_text(metres / 1000, 1) + " km";
}

std::string clock_text(double seconds) {
    const auto whole = static_cast<long>(std::max(0.0, std::round(seconds)));
    const auto two = [](long n) { return (n < 10 ? "0" : "") + std::to_string(n); };
    if (whole >= 3600)
        return std::to_string(whole / 3600) + ":" + two(whole / 60 % 60) + ":" + two(whole % 60);
    return std::to_string(whole / 60) + ":" + two(whole % 60);
}

// A route under way in one line: a bar of its progress on a terminal, words
// otherwise.
std::string progress_text(const ordered_json& mover, bool bar) {
    constexpr int BAR_CELLS = 20;
    const double total = mover.value("route_total", 0.0);
    const double covered = mover.value("route_done", 0.0);
    const double share = total > 0 ? std::clamp(covered / total, 0.0, 1.0) : 1.0;
    const std::string percent = fixed_text(share * 100, 0) + " %";
    std::vector<std::string> parts;
    parts.push_back(distance_text(std::max(0.0, total - covered)) + " left");
    parts.push_back(fixed_text(mover.value("speed", 0.0) * KMH_PER_MPS, 1) + " km/h");
    if (const auto eta = mover.value("eta_s", ordered_json()); eta.is_number())
        parts.push_back(clock_text(eta.get<double>()) + " to go");
    if (mover.value("paused", false))
        parts.push_back("paused");
    else if (const auto waiting = mover.value("waiting", ordered_json()); waiting.is_object())
        parts.push_back("waiting");
    if (mover.value("loop", false))
        parts.push_back("looping");
    std::string line;
    if (bar) {
        const int filled = static_cast<int>(std::round(share * BAR_CELLS));
        line =
            "[" + std::string(filled, '#') + std::string(BAR_CELLS - filled, '-') + "] " + percent;
        for (const auto& part : parts)
            line += "  " + part;
        return line;
    }
    line = "Route: " + percent;
    for (const auto& part : parts)
        line += ", " + part;
    return line;
}

// The server ended its live channel: it is shutting down.
ServerGone channel_closed(const ServerLink& link) {
    return ServerGone("Wandrel on 127.0.0.1:" + std::to_string(link.port()) +
                      " closed its live channel.");
}

// The live state of the followed phone, message after message, until
// `reached` says so; a phone whose connection fails ends it with its error.
// Ctrl+C stops the route (`interrupted`); a server that goes away throws
// ServerGone, and the whole run's time running out OutOfTime.
Exit follow_state(const Session& session, const InterruptLatch& latch,
                  const std::function<bool(const ordered_json& mover)>& reached,
                  const std::function<void(const ordered_json& mover)>& under_way) {
    std::optional<std::string> failure;
    const auto end = session.link().watch_until(
        [&](const std::string& message) {
            const ordered_json parsed = ordered_json::parse(message, nullptr, false);
            if (!parsed.is_object() || !parsed.contains("state"))
                return true;
            std::string name;
            const auto [device, mover] = phone_state(parsed["state"], session.common().phone, name);
            if (device.value("status", "") == "error") {
                failure = text_or(device.value("error", ordered_json()),
                                  "The connection to the phone failed.");
                return false;
            }
            if (reached(mover))
                return false;
            under_way(mover);
            return true;
        },
        [&] { return latch.asked(); });
    switch (end) {
        case ServerLink::WatchEnd::interrupted:
            // The route is stopped where it is; the phone keeps that position.
            session.act("stop", ordered_json::object(), false);
            session.say("Stopped.");
            return interrupted;
        case ServerLink::WatchEnd::closed:
            throw channel_closed(session.link());
        case ServerLink::WatchEnd::out_of_time:
            throw OutOfTime(
                "Not done within the time allowed (--timeout); what was started goes on.");
        case ServerLink::WatchEnd::finished:
            break;
    }
    if (failure)
        throw ActionFailed(*failure);
    return done;
}

ordered_json position_of(const ordered_json& mover) {
    const auto at = mover.value("position", ordered_json());
    return at.is_array() && at.size() >= 2 ? at : ordered_json();
}

// Under --json, the line that says how a follow ended, then the end itself
// passed on: `run` returns done or interrupted, or throws.
Exit told_end(const Session& session, const std::function<Exit()>& run,
              const std::function<ordered_json()>& arrived) {
    const auto ended = [&](const char* how, std::optional<std::string> why = std::nullopt) {
        ordered_json line{{"end", how}};
        if (why)
            line["error"] = without_kind(*why);
        session.say_json(line);
    };
    try {
        const Exit end = run();
        if (end == interrupted)
            ended("stopped");
        else
            session.say_json(arrived());
        return end;
    } catch (const OutOfTime& e) {
        ended("timeout", e.what());
        throw;
    } catch (const ServerGone& e) {
        ended("lost", e.what());
        throw;
    } catch (const UsageError&) {
        throw;
    } catch (const std::exception& e) {
        ended("failed", e.what());
        throw;
    }
}

Exit follow_teleport(const Session& session, const InterruptLatch& latch, const Place& place) {
    constexpr double SAME_PLACE_DEG = 1e-9;
    return told_end(
        session,
        [&] {
            const Exit end = follow_state(
                session, latch,
                [&](const ordered_json& mover) {
                    const auto at = position_of(mover);
                    return mover.value("mode", "") == "teleport" && !at.is_null() &&
                           std::abs(at[0].get<double>() - place.lat) < SAME_PLACE_DEG &&
                           std::abs(at[1].get<double>() - place.lon) < SAME_PLACE_DEG;
                },
                [](const ordered_json&) {});
            if (end == done)
                session.say("The phone is at " + position_text(place.lat, place.lon) + ".");
            return end;
        },
        [&] {
            return ordered_json{{"end", "arrived"},
                                {"position", ordered_json::array({place.lat, place.lon})}};
        });
}

// A route under way as one JSON line.
ordered_json progress_json(const ordered_json& mover) {
    const double total = mover.value("route_total", 0.0);
    const double covered = mover.value("route_done", 0.0);
    return {{"progress", total > 0 ? std::clamp(covered / total, 0.0, 1.0) : 1.0},
            {"left_m", std::max(0.0, total - covered)},
            {"eta_s", mover.value("eta_s", ordered_json())},
            {"speed", mover.value("speed", 0.0)},
            {"paused", mover.value("paused", false)},
            {"waiting", mover.value("waiting", ordered_json()).is_object()},
            {"position", position_of(mover)}};
}

// Until the route ends; a route that leaves off before its end, stopped
// from elsewhere, has failed.
Exit follow_route(const Session& session, const InterruptLatch& latch) {
    constexpr auto PLAIN_LINE_EVERY = std::chrono::seconds(1);
    // The state's distances are whole metres.
    constexpr double END_SLACK_M = 1.0;
    const bool shown = !session.common().json;
    const bool terminal = shown && ::isatty(STDOUT_FILENO) == 1;
    std::optional<std::chrono::steady_clock::time_point> last_line;
    bool drawn = false;
    ordered_json last = ordered_json::object();
    const auto end_bar = [&] {
        if (drawn)
            std::cout << '\n';
        drawn = false;
    };
    const auto run = [&] {
        Exit end = done;
        try {
            end = follow_state(
                session, latch,
                [&](const ordered_json& mover) {
                    last = mover;
                    return mover.value("mode", "") != "route";
                },
                [&](const ordered_json& mover) {
                    session.say_json(progress_json(mover));
                    if (!shown)
                        return;
                    if (terminal) {
                        std::cout << '\r' << progress_text(mover, true) << "\x1b[K" << std::flush;
                        drawn = true;
                        return;
                    }
                    const auto now = std::chrono::steady_clock::now();
                    if (last_line && now - *last_line < PLAIN_LINE_EVERY)
                        return;
                    last_line = now;
                    std::cout << progress_text(mover, false) << std::endl;
                });
        } catch (...) {
            end_bar();
            throw;
        }
        end_bar();
        if (end != done)
            return end;
        if (last.value("route_done", 0.0) + END_SLACK_M < last.value("route_total", 0.0))
            throw ActionFailed("The route was stopped before its end.");
        const auto at = position_of(last);
        session.say(!at.is_null()
                        ? "Arrived at " + position_text(at[0].get<double>(), at[1].get<double>()) +
                              "."
                        : std::string("Arrived."));
        return done;
    };
    return told_end(session, run, [&] {
        return ordered_json{{"end", "arrived"}, {"position", position_of(last)}};
    });
}

}  // namespace

namespace {

// A phone that went away mid-session keeps the last place it got, as
// opposed to a connection that never came up.
bool phone_lost(const ordered_json& device) {
    return device.value("status", "") == "error" &&
           (device.value("reconnecting", false) ||
            text_or(device.value("error", ordered_json()), "")
                .starts_with("Lost the phone connection: "));
}

// A place the state holds that never reached a phone: nothing reaches a
// phone that is not connected.
bool position_unsent(const ordered_json& state, const ordered_json& device,
                     const ordered_json& mover) {
    return !state.value("demo", false) && device.value("status", "") != "connected" &&
           !phone_lost(device) && !position_of(mover).is_null();
}

// The entry of `sessions` for the phone (the current one when `udid` is
// empty), or null.
ordered_json session_of(const ordered_json& state, std::string udid) {
    if (udid.empty())
        udid = text_or(state.value("device", ordered_json::object()).value("udid", ordered_json()),
                       "");
    for (const auto& entry : state.value("sessions", ordered_json::array()))
        if (!udid.empty() && entry.value("udid", ordered_json()) == udid)
            return entry;
    return nullptr;
}

// The current mover of the phone, for actions that are only for something
// moving.
ordered_json mover_of(const ServerLink& link, const Common& common) {
    std::string name;
    return phone_state(fetch(link, "/api/state"), common.phone, name).second;
}

bool moving(const ordered_json& mover) {
    const std::string mode = mover.value("mode", "");
    return mode == "route" || mode == "joystick";
}

}  // namespace

Exit Commands::status() {
    const Answer answer = link_.get("/api/state");
    const ordered_json state = checked(answer);
    Session session(link_, common_);
    std::string name;
    const auto [device, mover] = phone_state(state, common_.phone, name);
    const bool unsent = position_unsent(state, device, mover);
    if (!session.readable(answer.body))
        return unsent ? failed : done;
    std::string phone = text_or(device.value("udid", ordered_json()), "none");
    if (!name.empty())
        phone = name + " (" + phone + ")";
    std::cout << "Phone:    " << phone << ", "
              << text_or(device.value("status", ordered_json()), "?");
    if (state.value("demo", false))
        std::cout << " (demo)";
    std::cout << '\n';
    if (const auto error = device.value("error", ordered_json()); error.is_string())
        std::cout << "Error:    " << without_kind(error.get<std::string>()) << '\n';
    std::cout << "Mode:     " << mover.value("mode", "?")
              << (mover.value("paused", false) ? " (paused)" : "") << '\n';
    const auto position = position_of(mover);
    std::cout << "Position: "
              << (!position.is_null()
                      ? position_text(position[0].get<double>(), position[1].get<double>())
                      : std::string("none"))
              << (unsent ? " (not sent: no phone is connected)" : "") << '\n';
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
    return unsent ? failed : done;
}

Exit Commands::phones() {
    const ordered_json devices = fetch(link_, "/api/devices");
    const ordered_json state = fetch(link_, "/api/state");
    const std::string current =
        text_or(state.value("device", ordered_json::object()).value("udid", ordered_json()), "");
    // Each phone attached as the API lists it, and what the state says of it;
    // then any phone in use that is not attached just now (one lost).
    ordered_json listed = ordered_json::array();
    const auto add = [&](ordered_json phone, bool attached) {
        const std::string udid = text_or(phone.value("udid", ordered_json()), "");
        const ordered_json used = session_of(state, udid);
        phone["attached"] = attached;
        phone["in_use"] = !used.is_null();
        phone["current"] = !udid.empty() && udid == current;
        phone["following"] =
            used.is_null() ? ordered_json() : used.value("following", ordered_json());
        listed.push_back(std::move(phone));
    };
    for (const auto& phone : devices)
        add(phone, true);
    for (const auto& used : state.value("sessions", ordered_json::array())) {
        const auto udid = used.value("udid", ordered_json());
        const bool known = std::any_of(devices.begin(), devices.end(), [&](const ordered_json& d) {
            return d.value("udid", ordered_json()) == udid;
        });
        if (!known)
            add({{"udid", udid},
                 {"name", used.value("name", "")},
                 {"ios", used.value("ios", ordered_json())}},
                false);
    }
    if (common_.json) {
        std::cout << listed.dump() << '\n';
        return done;
    }
    if (listed.empty())
        std::cout << "No phone attached.\n";
    for (const auto& phone : listed) {
        std::vector<std::string> notes;
        if (!phone["attached"].get<bool>())
            notes.push_back("not attached");
        if (phone["in_use"].get<bool>())
            notes.push_back("in use");
        if (phone["current"].get<bool>())
            notes.push_back("current");
        if (phone["following"].is_string())
            notes.push_back("follows " + phone["following"].get<std::string>());
        std::cout << (phone["current"].get<bool>() ? "* " : "  ") << text_or(phone["udid"], "")
                  << "  " << text_or(phone.value("name", ordered_json()), "") << "  iOS "
                  << text_or(phone.value("ios", ordered_json()), "?");
        if (const auto connection = phone.value("connection", ordered_json());
            connection.is_string())
            std::cout << "  " << connection.get<std::string>();
        for (std::size_t i = 0; i < notes.size(); ++i)
            std::cout << (i == 0 ? "  " : ", ") << notes[i];
        std::cout << '\n';
    }
    return done;
}

Exit Commands::wait(bool phone) {
    // How often a server that is not there yet is asked again.
    constexpr auto TRY_EVERY = std::chrono::milliseconds(200);
    Session session(link_, common_);
    const auto& whole = link_.limits().whole;
    ordered_json state;
    for (;;) {
        try {
            state = fetch(link_, "/api/state");
            break;
        } catch (const NotRunning&) {
        } catch (const ServerGone&) {
        } catch (const OutOfTime&) {
        }
        if (whole && Clock::now() + TRY_EVERY >= *whole)
            throw OutOfTime("Wandrel did not answer on 127.0.0.1:" + std::to_string(link_.port()) +
                            " in the time allowed (--timeout).");
        std::this_thread::sleep_for(TRY_EVERY);
    }
    if (!phone) {
        session.say("Wandrel answers on 127.0.0.1:" + std::to_string(link_.port()) + ".");
        return done;
    }
    std::string name;
    const auto connected = [&](const ordered_json& s) {
        try {
            const auto [device, mover] = phone_state(s, common_.phone, name);
            return device.value("status", "") == "connected";
        } catch (const ActionFailed&) {
            // Not in use yet.
            return false;
        }
    };
    if (!connected(state)) {
        const auto end = link_.watch_until(
            [&](const std::string& message) {
                const ordered_json parsed = ordered_json::parse(message, nullptr, false);
                return !(parsed.is_object() && parsed.contains("state") &&
                         connected(parsed["state"]));
            },
            [] { return false; });
        if (end == ServerLink::WatchEnd::closed)
            throw channel_closed(link_);
        if (end == ServerLink::WatchEnd::out_of_time)
            throw OutOfTime((common_.phone.empty() ? std::string("No phone was")
                                                   : "The phone " + common_.phone + " was not") +
                            " connected in the time allowed (--timeout).");
    }
    session.say((name.empty() ? std::string("The phone") : name) + " is connected.");
    return done;
}

Exit Commands::follow(const std::optional<std::string>& leader) {
    Session session(link_, common_);
    if (!leader) {
        const ordered_json used = session_of(fetch(link_, "/api/state"), common_.phone);
        if (used.is_null() || !used.value("following", ordered_json()).is_string())
            throw ActionFailed("That phone follows no other: there is nothing to stop.");
    }
    session.act("follow", {{"leader", leader ? ordered_json(*leader) : ordered_json()}});
    session.say(leader ? "Following " + *leader + "." : "Following no other phone now.");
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

Exit Commands::teleport(const std::string& where, bool follow) {
    const InterruptLatch latch(follow);
    Session session(link_, common_);
    const Place place = session.place_of(where);
    session.act("teleport", point_of(place), !follow);
    session.say("Teleported to " + position_text(place.lat, place.lon) + ".");
    return follow ? follow_teleport(session, latch, place) : done;
}

Exit Commands::route(const RouteRequest& request, bool follow) {
    const InterruptLatch latch(follow);
    Session session(link_, common_);
    if (request.stops.size() < 2)
        throw UsageError("A route needs two stops or more.");
    // Every value is read before anything is looked up, so that a mistake
    // costs no search.
    ordered_json settings = settings_members(request.settings);
    std::vector<std::optional<Place>> stops;
    for (const auto& stop : request.stops)
        stops.push_back(meant_as_coordinates(stop) ? std::optional(coordinates_of(stop))
                                                   : std::nullopt);
    const double speed = speed_or_current(session, request.settings);
    ordered_json points = ordered_json::array();
    for (std::size_t i = 0; i < stops.size(); ++i)
        points.push_back(point_of(stops[i] ? *stops[i] : session.place_of(request.stops[i])));
    ordered_json body{{"points", std::move(points)}, {"speed", speed}};
    body.update(settings);
    session.act("route", std::move(body), !follow);
    session.say("On the way through " + std::to_string(stops.size()) + " stops at " +
                fixed_text(speed * KMH_PER_MPS, 1) + " km/h.");
    return follow ? follow_route(session, latch) : done;
}

Exit Commands::play(const PlayRequest& request, bool follow) {
    const InterruptLatch latch(follow);
    Session session(link_, common_);
    ordered_json settings = settings_members(request.settings);
    std::optional<double> scale;
    if (request.scale) {
        scale = number_of(*request.scale);
        if (!scale || *scale < motion::MIN_TIME_SCALE || *scale > motion::MAX_TIME_SCALE)
            throw UsageError("--scale: times faster than recorded, from " +
                             fixed_text(motion::MIN_TIME_SCALE, 1) + " to " +
                             fixed_text(motion::MAX_TIME_SCALE, 1) + ": \"" + *request.scale +
                             "\"");
    }
    TrackFile file;
    try {
        file = read_track_file(std::filesystem::path(request.file));
    } catch (const TrackFileError& e) {
        throw ActionFailed(e.what());
    }
    const bool has_line = !file.line.empty();
    if (has_line && request.settings.roads)
        throw UsageError("--roads: " + request.file +
                         " holds a track, which plays as it was recorded, never along roads.");
    if (scale && !file.times)
        throw UsageError("--scale: " + request.file + " holds no times to play at their pace.");
    // The file's route points, then its waypoints, are the route's stops.
    ordered_json points = ordered_json::array();
    for (const auto* places : {&file.stops, &file.waypoints})
        for (const TrackPlace& p : *places)
            points.push_back(point_of({p.lat, p.lon, p.label.value_or("")}));
    if (!has_line && points.size() < 2)
        throw ActionFailed(request.file +
                           ": one place is no route; a route needs two stops or more.");
    const double speed = speed_or_current(session, request.settings);
    ordered_json body{{"points", points}, {"speed", speed}};
    body.update(settings);
    const std::string name =
        file.name.value_or(std::filesystem::path(request.file).stem().string());
    std::string said;
    if (has_line) {
        // A track is played as it is, never along roads.
        body["follow_roads"] = false;
        ordered_json line = ordered_json::array();
        for (const auto& [lat, lon] : file.line)
            line.push_back({lat, lon});
        body["line"] = std::move(line);
        said = "On the way along \"" + name + "\": " + std::to_string(file.line.size()) + " points";
        if (file.times) {
            ordered_json times = ordered_json::array();
            for (const auto& t : *file.times)
                times.push_back(t ? ordered_json(*t) : ordered_json(nullptr));
            body["times"] = std::move(times);
            body["time_scale"] = scale.value_or(1.0);
            said += " at the recorded pace";
            if (scale && *scale != 1)
                said += " x" + fixed_text(*scale, *scale == std::round(*scale) ? 0 : 1);
        } else {
            said += " at " + fixed_text(speed * KMH_PER_MPS, 1) + " km/h";
        }
    } else {
        said = "On the way through the " + std::to_string(points.size()) + " stops of \"" + name +
               "\" at " + fixed_text(speed * KMH_PER_MPS, 1) + " km/h";
    }
    session.act("route", std::move(body), !follow);
    session.say(said + ".");
    return follow ? follow_route(session, latch) : done;
}

Exit Commands::pause(bool paused) {
    Session session(link_, common_);
    const ordered_json mover = mover_of(link_, common_);
    if (!moving(mover))
        throw ActionFailed(std::string("Nothing is moving: there is nothing to ") +
                           (paused ? "pause." : "resume."));
    if (mover.value("paused", false) == paused)
        throw ActionFailed(paused ? "Already paused." : "Not paused: it is moving already.");
    session.act("pause", {{"paused", paused}});
    session.say(paused ? "Paused." : "Resumed.");
    return done;
}

Exit Commands::stop() {
    Session session(link_, common_);
    if (!moving(mover_of(link_, common_)))
        throw ActionFailed("Nothing is moving: there is nothing to stop.");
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
    const auto end = link_.watch_until(
        [](const std::string& message) {
            // The states only (the store's notices are for pages), one line
            // each whatever the server's spacing, for line readers such as jq.
            const ordered_json parsed = ordered_json::parse(message, nullptr, false);
            if (parsed.is_object() && parsed.value("type", "") == "state")
                std::cout << parsed.dump() << std::endl;
            return true;
        },
        [] { return false; });
    if (end == ServerLink::WatchEnd::out_of_time)
        throw OutOfTime("Watched for the time allowed (--timeout).");
    return done;
}

}  // namespace wandrel::ctl
