#include "route_plan.hpp"

#include <algorithm>
#include <cmath>
#include <limits>

namespace wandrel::motion {

namespace {

constexpr double PI = 3.14159265358979323846;

// Metres along the line to each of its points.
std::vector<double> along(const std::vector<Coord>& line) {
    std::vector<double> at(line.size(), 0.0);
    for (std::size_t i = 1; i < line.size(); ++i)
        at[i] = at[i - 1] + haversine(line[i - 1], line[i]);
    return at;
}

// Heading change at `b` between coming from `a` and going on to `c`, 0 to 180.
double turn_degrees(Coord a, Coord b, Coord c) {
    if (a == b || b == c)
        return 0.0;
    double d = std::fabs(bearing(b, c) - bearing(a, b));
    if (d > 180.0)
        d = 360.0 - d;
    return std::isfinite(d) ? d : 0.0;
}

}  // namespace

std::vector<std::size_t> stops_on_line(const std::vector<Coord>& line,
                                       const std::vector<Coord>& stops, bool pin_ends) {
    std::vector<std::size_t> at;
    at.reserve(stops.size());
    std::size_t from = 0;
    for (std::size_t k = 0; k < stops.size(); ++k) {
        std::size_t best = from;
        if (pin_ends && !line.empty() && (k == 0 || k + 1 == stops.size())) {
            best = k == 0 ? 0 : line.size() - 1;
        } else {
            // Flat distances are enough to compare points this close, and
            // cheap on a line of many thousands of points.
            const double shrink = std::cos(stops[k].lat * PI / 180.0);
            double nearest = std::numeric_limits<double>::infinity();
            for (std::size_t i = from; i < line.size(); ++i) {
                const double dy = line[i].lat - stops[k].lat;
                const double dx = (line[i].lon - stops[k].lon) * shrink;
                const double d = dx * dx + dy * dy;
                if (d < nearest) {
                    nearest = d;
                    best = i;
                }
            }
        }
        at.push_back(std::min(best, line.empty() ? 0 : line.size() - 1));
        from = at.back();
    }
    return at;
}

std::vector<std::optional<double>> spread_times(const std::vector<Coord>& line,
                                                const std::vector<std::size_t>& at,
                                                const std::vector<std::optional<double>>& times) {
    std::vector<std::optional<double>> out(line.size());
    if (at.size() != times.size())
        return out;
    const std::vector<double> metres = along(line);
    for (std::size_t k = 0; k < at.size(); ++k) {
        if (!times[k] || at[k] >= line.size())
            continue;
        out[at[k]] = times[k];
        if (k + 1 == at.size() || !times[k + 1] || at[k + 1] >= line.size())
            continue;
        const double span = metres[at[k + 1]] - metres[at[k]];
        for (std::size_t i = at[k] + 1; i < at[k + 1]; ++i) {
            const double share = span > 0 ? (metres[i] - metres[at[k]]) / span : 0.0;
            out[i] = *times[k] + (*times[k + 1] - *times[k]) * share;
        }
    }
    return out;
}

RoutePlan::RoutePlan(const std::vector<Coord>& route, const RouteOptions& options)
    : points_(route.size()), all_stops_(options.stops.empty()) {
    for (std::size_t k = 0; k < options.stops.size(); ++k) {
        stop_index_.push_back(options.stops[k]);
        stop_number_.push_back(k);
    }
    const bool timed = options.times.size() == route.size() && route.size() >= 2;
    if (!timed && !options.slow_turns)
        return;
    const std::vector<double> at = along(route);
    if (timed) {
        timed_speed_.assign(route.size() - 1, -1.0);
        for (std::size_t i = 0; i + 1 < route.size(); ++i)
            seg_len_.push_back(at[i + 1] - at[i]);
        // A stretch runs from one timed point to the next later one; points
        // that repeat a time go with the stretch they end.
        std::optional<std::size_t> anchor;
        for (std::size_t i = 0; i < route.size(); ++i) {
            const auto& t = options.times[i];
            if (!t) {
                anchor.reset();
                continue;
            }
            if (anchor && *t > *options.times[*anchor]) {
                const double secs = (*t - *options.times[*anchor]) / options.time_scale;
                const double speed = std::min((at[i] - at[*anchor]) / secs, MAX_SPEED);
                std::fill(timed_speed_.begin() + static_cast<std::ptrdiff_t>(*anchor),
                          timed_speed_.begin() + static_cast<std::ptrdiff_t>(i), speed);
            }
            if (!anchor || *t > *options.times[*anchor])
                anchor = i;
        }
        sum_times();
    }
    if (options.slow_turns) {
        turn_share_.assign(route.size(), 1.0);
        // The heading change across the zone on either side of each point,
        // so that a bend drawn with many short segments counts as one turn.
        std::size_t back = 0, ahead = 0;
        for (std::size_t i = 0; i < route.size(); ++i) {
            while (back + 1 < i && at[i] - at[back + 1] >= TURN_ZONE_M)
                ++back;
            ahead = std::max(ahead, i);
            while (ahead + 1 < route.size() && at[ahead] - at[i] < TURN_ZONE_M)
                ++ahead;
            const double turn = turn_degrees(route[back], route[i], route[ahead]);
            turn_share_[i] = 1.0 - (1.0 - SLOWEST_TURN_SHARE) * std::min(turn, 90.0) / 90.0;
        }
    }
}

void RoutePlan::sum_times() {
    timed_after_.assign(points_, 0.0);
    plain_after_.assign(points_, 0.0);
    for (std::size_t i = points_ - 1; i-- > 0;) {
        timed_after_[i] = timed_after_[i + 1];
        plain_after_[i] = plain_after_[i + 1];
        // Only the untimed metres are kept apart: the chosen speed may change.
        if (timed_speed_[i] > 0)
            timed_after_[i] += seg_len_[i] / timed_speed_[i];
        else
            plain_after_[i] += seg_len_[i];
    }
}

void RoutePlan::reverse() {
    reversed_ = !reversed_;
    for (auto& i : stop_index_)
        i = points_ - 1 - i;
    std::reverse(stop_index_.begin(), stop_index_.end());
    std::reverse(stop_number_.begin(), stop_number_.end());
    std::reverse(turn_share_.begin(), turn_share_.end());
    if (!timed_speed_.empty()) {
        std::reverse(timed_speed_.begin(), timed_speed_.end());
        std::reverse(seg_len_.begin(), seg_len_.end());
        sum_times();
    }
}

std::optional<double> RoutePlan::timed_speed(std::size_t seg) const {
    if (seg < timed_speed_.size() && timed_speed_[seg] >= 0)
        return timed_speed_[seg];
    return std::nullopt;
}

double RoutePlan::turn_share(std::size_t seg, double pos, double len) const {
    if (turn_share_.empty())
        return 1.0;
    // Full speed at the edge of a turn's zone, its share at the turn itself.
    auto near = [](double share, double metres) {
        return metres < TURN_ZONE_M ? 1.0 - (1.0 - share) * (1.0 - metres / TURN_ZONE_M) : 1.0;
    };
    return std::min(near(turn_share_[seg], pos), near(turn_share_[seg + 1], len - pos));
}

std::optional<std::size_t> RoutePlan::stop_at(std::size_t index) const {
    if (all_stops_) {
        if (index >= points_)
            return std::nullopt;
        return reversed_ ? points_ - 1 - index : index;
    }
    const auto it = std::lower_bound(stop_index_.begin(), stop_index_.end(), index);
    if (it == stop_index_.end() || *it != index)
        return std::nullopt;
    return stop_number_[static_cast<std::size_t>(it - stop_index_.begin())];
}

double RoutePlan::seconds_left(std::size_t seg, double pos, double len, double speed) const {
    if (timed_after_.empty() || seg + 1 >= points_)
        return 0.0;
    const double here = std::max(len - pos, 0.0);
    const auto timed = timed_speed(seg);
    const double now = timed ? (*timed > 0 ? here / *timed : 0.0) : here / speed;
    return now + timed_after_[seg + 1] + plain_after_[seg + 1] / speed;
}

}  // namespace wandrel::motion
