#pragma once

#include <cstddef>
#include <string_view>

#include "backend/motion/route_plan.hpp"

namespace wandrel::server {

// What a user may store or play: far beyond real use, and small enough that
// no request holds the event loop for long or grows store.json without end.
inline constexpr std::size_t MAX_LABEL_CHARS = 200;
inline constexpr std::size_t MAX_ROUTE_NAME_CHARS = 200;
inline constexpr std::size_t MAX_ROUTE_STOPS = 1000;
inline constexpr std::size_t MAX_FAVOURITES = 1000;
inline constexpr std::size_t MAX_SAVED_ROUTES = 200;
// Stops, lines and times of all saved routes together: every route saved
// writes them all again.
inline constexpr std::size_t MAX_SAVED_POINTS = 500000;
// A longer road-snapped line is a fault of the route service.
inline constexpr std::size_t MAX_ROAD_LINE_POINTS = 100000;
// A route service's answer: room for a line at the limit and for the names
// of the stops.
inline constexpr std::size_t MAX_ROAD_ANSWER_BYTES = MAX_ROAD_LINE_POINTS * 64 + (1 << 20);
// A route's own line (a recorded track) is held to the same length.
inline constexpr std::size_t MAX_LINE_POINTS = MAX_ROAD_LINE_POINTS;
// Latest time a track's point may carry, in seconds (year 33658).
inline constexpr double MAX_TIME_S = 1e12;

// The values a number may take, and what the refusal calls it.
struct NumberRange {
    double lo, hi;
    std::string_view what, unit;
};

inline constexpr NumberRange WAIT_RANGE{0.0, motion::MAX_WAIT_S, "a wait", " s"};
inline constexpr NumberRange PACE_RANGE{0.0, motion::MAX_PACE_VARIATION, "the pace variation", ""};
inline constexpr NumberRange SCALE_RANGE{motion::MIN_TIME_SCALE, motion::MAX_TIME_SCALE,
                                         "the time scale", ""};
inline constexpr NumberRange TIME_RANGE{0.0, MAX_TIME_S, "a time", " s"};
inline constexpr NumberRange SEED_RANGE{0.0, static_cast<double>(motion::MAX_SEED), "the seed", ""};

}  // namespace wandrel::server
