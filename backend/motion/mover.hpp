#pragma once

#include <array>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <nlohmann/json_fwd.hpp>

#include "backend/common/async_lock.hpp"
#include "geodesy.hpp"
#include "route_plan.hpp"

namespace wandrel::motion {

// Period of the route and joystick loops, and the time unit of every step.
inline constexpr std::chrono::duration<double> TICK{1.0};

struct SpeedPreset {
    std::string_view name;
    double mps;
};

// Named speeds in metres per second; the interface shows them in this order.
inline constexpr std::array<SpeedPreset, 5> SPEED_PRESETS{{
    {"walk", 1.4},
    {"jog", 2.8},
    {"cycle", 5.5},
    {"drive", 13.0},
    {"fast", 25.0},
}};

// Sends one position to the phone; completes on the event loop. Fails by
// throwing an error whose message is written for the user.
using Setter = std::function<boost::asio::awaitable<void>(double lat, double lon)>;
class Mover;
// Told after every change; reads what it needs (a snapshot costs as much as
// the route is long); must return at once.
using Listener = std::function<void(const Mover& changed)>;

// A mistake of the caller that the user must read as it stands.
struct MoverError : std::runtime_error {
    using std::runtime_error::runtime_error;
};

struct MoverOptions {
    // How long each tick sleeps. Distances are always computed from TICK;
    // tests shorten the sleep so that a route does not take seconds per tick.
    std::chrono::steady_clock::duration tick_sleep =
        std::chrono::duration_cast<std::chrono::steady_clock::duration>(TICK);
    // Generator for step factors and jitter; the process-wide one when null.
    Rng* rng = nullptr;
    // The seed the Mover starts with (see Mover::set_seed); none: `rng`.
    std::optional<std::uint64_t> seed;
    // When set, waits for the next tick in place of the sleep: Movers that
    // share a beat tick together.
    std::function<boost::asio::awaitable<void>()> tick_wait;
};

// Largest jitter radius, in metres.
inline constexpr double MAX_REALISM = 5.0;

// Turns teleports, routes and joystick steering into a stream of positions
// sent through `setter`, and reports every change to `on_update`. Everything
// runs on one event loop; the four waiting operations (teleport, start_route,
// start_joystick, stop) take turns, so at most one background task exists.
class Mover {
  public:
    enum class Mode { idle, teleport, route, joystick };

    Mover(boost::asio::any_io_executor executor, Setter setter, Listener on_update,
          MoverOptions options = {});
    ~Mover();
    Mover(const Mover&) = delete;
    Mover& operator=(const Mover&) = delete;

    nlohmann::ordered_json snapshot() const;
    // The same snapshot written straight as JSON text, as every broadcast
    // needs it; the route's text is kept between calls while it is unchanged.
    // Without the route, its points are left out (the rest stays).
    void write_snapshot(std::string& out, bool with_route = true) const;

    boost::asio::awaitable<void> teleport(double lat, double lon);
    // A place the Mover being followed reached: taken as a teleport is, but
    // sent with this Mover's own jitter.
    boost::asio::awaitable<void> follow_to(double lat, double lon);
    boost::asio::awaitable<void> start_route(std::vector<Coord> points, double speed,
                                             bool loop = false, RouteOptions options = {});
    boost::asio::awaitable<void> start_joystick(double speed);
    // Steering is reported by the joystick's next tick, not at once.
    void steer(std::optional<double> heading, bool active,
               std::optional<double> speed = std::nullopt);
    void set_speed(double speed);
    // Kept within 0 to MAX_REALISM metres.
    void set_realism(double realism);
    static double bounded_realism(double realism);
    // With a seed, every route and joystick run makes its random draws (step
    // factors, pace, waits, jitter) from a generator seeded afresh with it as
    // it starts: the same seed, route and speed send the same positions, tick
    // by tick. Without one, the draws differ on every run.
    void set_seed(std::uint64_t seed);
    const std::optional<std::uint64_t>& seed() const { return seed_; }
    void set_paused(bool paused);
    boost::asio::awaitable<void> stop();
    // The phone no longer shows our position (after a disconnect or a
    // restore): no position, idle. A loop still running is cancelled.
    void forget_position();
    // Told of the changes that are not reported at once: a steer (the next
    // tick reports it) and a place taken before the phone has it (reported
    // once the phone took it; a failed send never reports it). Must return
    // at once.
    void on_quiet_change(std::function<void()> listener) { on_quiet_change_ = std::move(listener); }

    const std::optional<Coord>& position() const { return position_; }  // never jittered
    Mode mode() const { return mode_; }
    // "idle", "teleport", "route" or "joystick", as the snapshot says it.
    std::string_view mode_text() const;
    double speed() const { return speed_; }  // the speed setting
    // What the phone moves at now: a timed stretch keeps its recorded pace.
    double played_speed() const;
    double realism() const { return realism_; }  // jitter radius in metres
    bool paused() const { return paused_; }
    bool loop() const { return loop_; }
    const std::vector<Coord>& route() const { return route_; }  // in its current direction
    std::size_t segment() const { return seg_; }                // the route's current leg
    double route_total() const { return route_total_; }
    double route_done() const { return route_done_; }
    double heading() const { return heading_; }
    bool joy_active() const { return joy_active_; }
    const RouteOptions& route_options() const { return route_options_; }
    // Seconds still to wait at a stop; nothing while the route moves.
    std::optional<double> wait_left() const {
        return waiting_ ? std::optional(wait_left_) : std::nullopt;
    }
    // The stop being waited at, numbered in the user's order (none at the end
    // of a line that has no stop there).
    std::optional<std::size_t> wait_stop() const { return wait_stop_; }
    // The share of the speed the pace has drifted to (1.0 without variation).
    double pace() const { return 1.0 + pace_; }

  private:
    friend struct MoverTestAccess;
    struct Task;

    template <typename Sink>
    void visit_snapshot(Sink& sink) const;
    const std::string& route_text() const;
    void announce();
    void announce_quiet();

    boost::asio::awaitable<void> stop_in_turn();
    boost::asio::awaitable<void> push(Coord p, bool exact = false);
    boost::asio::awaitable<void> run_route();
    enum class Advance { moved, stop, end };
    // One tick's way along the route; the loop sends what it reached.
    Advance advance();
    double drift_pace();
    double segment_rate(double len, double pace) const;
    bool begin_wait(std::optional<std::size_t> stop);
    void turn_around();
    void place_on_route();
    std::optional<double> seconds_left() const;
    boost::asio::awaitable<void> run_joystick();
    boost::asio::awaitable<void> sleep_tick();
    void start_task(boost::asio::awaitable<void> body);
    void cancel_task();
    double draw(double lo, double hi);
    Rng& rng();
    void reseed();

    Setter setter_;
    Listener on_update_;
    std::function<void()> on_quiet_change_;
    std::optional<Coord> position_;
    Mode mode_ = Mode::idle;
    double speed_ = SPEED_PRESETS[0].mps;
    double realism_ = 1.0;  // of every push that is not exact
    std::optional<std::uint64_t> seed_;
    Rng seeded_;  // the draws' generator while there is a seed
    bool paused_ = false;
    bool loop_ = false;
    std::vector<Coord> route_;
    std::size_t seg_ = 0;
    double seg_pos_ = 0.0;
    double route_total_ = 0.0;
    double route_done_ = 0.0;
    double heading_ = 0.0;
    bool joy_active_ = false;
    RouteOptions route_options_;
    RoutePlan plan_;
    double pace_ = 0.0;  // drift from the speed, a share of it
    bool waiting_ = false;
    double wait_left_ = 0.0;
    std::optional<std::size_t> wait_stop_;
    std::shared_ptr<Task> task_;  // the running (or finished) loop, if any

    boost::asio::any_io_executor executor_;
    MoverOptions options_;
    // The waiting operations take turns on it, first come, first served.
    AsyncLock turns_;
    mutable std::vector<Coord> route_text_of_;
    mutable std::string route_text_ = "[]";
};

}  // namespace wandrel::motion
