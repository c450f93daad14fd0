#pragma once

#include <array>
#include <chrono>
#include <cstddef>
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

// Slower than this and a route would never visibly move.
inline constexpr double MIN_SPEED = 0.2;

// Sends one position to the phone; completes on the event loop. Fails by
// throwing an error whose message is written for the user.
using Setter = std::function<boost::asio::awaitable<void>(double lat, double lon)>;
// Receives a fresh snapshot after every change; must return at once.
using Listener = std::function<void(const nlohmann::ordered_json& snapshot)>;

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
};

// Turns teleports, routes and joystick steering into a stream of positions
// sent through `setter`, and reports every change to `on_update`. Everything
// runs on one event loop; the four waiting operations (teleport, start_route,
// start_joystick, stop) take turns, so at most one background task exists.
class Mover {
  public:
    Mover(boost::asio::any_io_executor executor, Setter setter, Listener on_update,
          MoverOptions options = {});
    ~Mover();
    Mover(const Mover&) = delete;
    Mover& operator=(const Mover&) = delete;

    nlohmann::ordered_json snapshot() const;
    // The same snapshot written straight as JSON text, as every broadcast
    // needs it; the route's text is kept between calls while it is unchanged.
    void write_snapshot(std::string& out) const;

    boost::asio::awaitable<void> teleport(double lat, double lon);
    boost::asio::awaitable<void> start_route(std::vector<Coord> points, double speed,
                                             bool loop = false);
    boost::asio::awaitable<void> start_joystick(double speed);
    void steer(std::optional<double> heading, bool active,
               std::optional<double> speed = std::nullopt);
    void set_speed(double speed);
    void set_paused(bool paused);
    boost::asio::awaitable<void> stop();

    Setter setter;
    Listener on_update;
    std::optional<Coord> position;  // the true position, never jittered
    std::string mode = "idle";      // "idle", "teleport", "route" or "joystick"
    double speed = SPEED_PRESETS[0].mps;
    double realism = 1.0;  // jitter radius in metres of every push that is not exact
    bool paused = false;
    bool loop = false;
    std::vector<Coord> route;  // in its current direction
    std::size_t _seg = 0;
    double _seg_pos = 0.0;
    double route_total = 0.0;
    double route_done = 0.0;
    double heading = 0.0;
    bool joy_active = false;

    struct Task;
    std::shared_ptr<Task> _task;  // the running (or finished) loop, if any

  private:
    template <typename Sink>
    void visit_snapshot(Sink& sink) const;
    const std::string& route_text() const;

    boost::asio::awaitable<void> _stop_in_turn();
    boost::asio::awaitable<void> _push(Coord p, bool exact = false);
    boost::asio::awaitable<void> _run_route();
    boost::asio::awaitable<void> _run_joystick();
    boost::asio::awaitable<void> _sleep_tick();
    void _start_task(boost::asio::awaitable<void> body);
    double _draw(double lo, double hi);

    boost::asio::any_io_executor executor_;
    MoverOptions options_;
    // The waiting operations take turns on it, first come, first served.
    AsyncLock turns_;
    mutable std::vector<Coord> route_text_of_;
    mutable std::string route_text_ = "[]";
};

}  // namespace wandrel::motion
