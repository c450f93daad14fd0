#pragma once

#include <cstddef>
#include <optional>
#include <vector>

#include "geodesy.hpp"

namespace wandrel::motion {

// Slower than this and a route would never visibly move.
inline constexpr double MIN_SPEED = 0.2;
// Fastest speed anything is played at, in metres per second: beyond any
// vehicle a phone travels in, and a timed track's glitch is kept to it.
inline constexpr double MAX_SPEED = 300.0;
// Longest wait at one stop, in seconds.
inline constexpr double MAX_WAIT_S = 3600.0;
// Largest pace variation, as a fraction of the speed (0.3 is ±30 %).
inline constexpr double MAX_PACE_VARIATION = 0.3;
// Most the pace drifts from one tick to the next, as a fraction of the speed.
inline constexpr double PACE_STEP = 0.02;
// How much faster or slower than recorded a timed track may be played.
inline constexpr double MIN_TIME_SCALE = 0.5;
inline constexpr double MAX_TIME_SCALE = 10.0;
// A turn slows the route within this distance of it, down to this share of
// the speed for a right angle or sharper.
inline constexpr double TURN_ZONE_M = 20.0;
inline constexpr double SLOWEST_TURN_SHARE = 0.4;

// How a route is played beyond its speed and loop. The defaults play it as
// a plain route: one speed, no waits.
struct RouteOptions {
    // Seconds held at each stop passed on the way (and at both ends of a
    // looping route); with wait_max_s above it, a random time in between.
    double wait_s = 0.0;
    double wait_max_s = 0.0;
    // The speed drifts within ± this share of itself.
    double pace_variation = 0.0;
    bool slow_turns = false;
    // Where each of the user's stops lies among the points played, in
    // order; empty when every point is a stop.
    std::vector<std::size_t> stops;
    // When each point played was passed, in seconds (any origin); empty
    // when none was. A stretch between two timed points plays at the pace
    // those times give, multiplied by time_scale.
    std::vector<std::optional<double>> times;
    double time_scale = 1.0;

    bool waits() const { return wait_s > 0 || wait_max_s > 0; }
    bool timed() const { return !times.empty(); }
};

// Where each stop lies on `line`: the nearest point at or after the previous
// stop's. With `pin_ends` the first stop is the line's start and the last its
// end, as for a line a route service drew through the stops.
std::vector<std::size_t> stops_on_line(const std::vector<Coord>& line,
                                       const std::vector<Coord>& stops, bool pin_ends);

// The times of stops spread over the points of `line` between them, by
// distance, where two stops in a row carry times; `at` says where each stop
// lies on the line. Every other point has none.
std::vector<std::optional<double>> spread_times(const std::vector<Coord>& line,
                                                const std::vector<std::size_t>& at,
                                                const std::vector<std::optional<double>>& times);

// The tables a route's loop reads on every tick, for the route in its current
// direction; built once when the route starts, turned when it turns.
class RoutePlan {
  public:
    RoutePlan() = default;
    RoutePlan(const std::vector<Coord>& route, const RouteOptions& options);

    // The route now runs the other way.
    void reverse();

    // The played speed of a timed stretch from point `seg` to `seg + 1`, or
    // nothing when it plays at the chosen speed.
    std::optional<double> timed_speed(std::size_t seg) const;
    // The share of the speed kept `pos` metres into the segment `seg`, of
    // length `len`, for the turns at either end.
    double turn_share(std::size_t seg, double pos, double len) const;
    // The stop at point `index` of the route, numbered in the user's order.
    std::optional<std::size_t> stop_at(std::size_t index) const;
    // Seconds left from `pos` metres into segment `seg` to the end, at
    // `speed` where the route is not timed.
    double seconds_left(std::size_t seg, double pos, double len, double speed) const;

  private:
    void sum_times();

    std::size_t points_ = 0;
    bool all_stops_ = true;
    bool reversed_ = false;
    std::vector<std::size_t> stop_index_;  // ascending, in this direction
    std::vector<std::size_t> stop_number_;
    std::vector<double> seg_len_;      // per segment, kept for timed routes
    std::vector<double> timed_speed_;  // per segment; negative where untimed
    std::vector<double> turn_share_;   // per point
    std::vector<double> timed_after_;  // seconds of the timed segments from point i on
    std::vector<double> plain_after_;  // metres of the others
};

}  // namespace wandrel::motion
