#include "mover.hpp"

#include <cmath>
#include <cstdint>
#include <exception>
#include <utility>

#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <nlohmann/json.hpp>

#include "backend/common/json_text.hpp"
#include "backend/common/number_text.hpp"

namespace wandrel::motion {

namespace asio = boost::asio;
using asio::awaitable;
using asio::use_awaitable;

namespace {

// Nearest whole number, halves to even (the default floating-point rounding mode).
std::int64_t round_half_even(double v) {
    return static_cast<std::int64_t>(std::nearbyint(v));
}

nlohmann::ordered_json pair_json(Coord c) {
    return nlohmann::ordered_json::array({c.lat, c.lon});
}

double at_least_min(double v) {
    return v > MIN_SPEED ? v : MIN_SPEED;
}

void throw_if_cancelled(asio::cancellation_state state) {
    if (state.cancelled() != asio::cancellation_type::none)
        throw boost::system::system_error(asio::error::operation_aborted);
}

}  // namespace

// A running loop: the signal that cancels it, and a timer that never fires by
// itself but is cancelled when the loop has finished, to wake whoever waits.
struct Mover::Task {
    explicit Task(const asio::any_io_executor& ex)
        : finished(ex, asio::steady_timer::time_point::max()) {}
    asio::cancellation_signal cancel;
    asio::steady_timer finished;
    bool done = false;
};

Mover::Mover(asio::any_io_executor executor, Setter setter_op, Listener listener,
             MoverOptions options)
    : setter(std::move(setter_op)),
      on_update(std::move(listener)),
      executor_(std::move(executor)),
      options_(options),
      turns_(executor_) {}

Mover::~Mover() {
    if (_task && !_task->done)
        _task->cancel.emit(asio::cancellation_type::terminal);
}

// The snapshot's members in their order, handed to a sink that either
// builds the JSON tree or writes the text.
template <typename Sink>
void Mover::visit_snapshot(Sink& sink) const {
    std::optional<std::int64_t> eta;
    if (mode == "route" && speed != 0)
        eta = round_half_even((route_total - route_done) / speed);
    sink.text("mode", mode);
    sink.pair("position", position);
    sink.number("speed", speed);
    sink.number("realism", realism);
    sink.flag("paused", paused);
    sink.flag("loop", loop);
    sink.number("heading", heading);
    sink.route("route", route);
    sink.whole("route_total", round_half_even(route_total));
    sink.whole("route_done", round_half_even(route_done));
    sink.whole("segment", static_cast<std::int64_t>(_seg));
    sink.whole("eta_s", eta);
}

namespace {

struct TreeSink {
    nlohmann::ordered_json doc = nlohmann::ordered_json::object();
    void text(const char* k, const std::string& v) { doc[k] = v; }
    void number(const char* k, double v) { doc[k] = v; }
    void flag(const char* k, bool v) { doc[k] = v; }
    void whole(const char* k, std::optional<std::int64_t> v) {
        doc[k] = v ? nlohmann::ordered_json(*v) : nlohmann::ordered_json(nullptr);
    }
    void pair(const char* k, const std::optional<Coord>& p) {
        doc[k] = p ? pair_json(*p) : nlohmann::ordered_json(nullptr);
    }
    void route(const char* k, const std::vector<Coord>& points) {
        nlohmann::ordered_json list = nlohmann::ordered_json::array();
        for (const Coord& c : points)
            list.push_back(pair_json(c));
        doc[k] = std::move(list);
    }
};

void append_pair(std::string& out, Coord c) {
    out += '[';
    append_shortest(out, c.lat);
    out += ',';
    append_shortest(out, c.lon);
    out += ']';
}

struct TextSink {
    JsonObjectText obj;
    const std::string& route_text;
    void text(const char* k, const std::string& v) { obj.member(k, v); }
    void number(const char* k, double v) { obj.member(k, v); }
    void flag(const char* k, bool v) { obj.member(k, v); }
    void whole(const char* k, std::optional<std::int64_t> v) {
        if (v)
            obj.member(k, *v);
        else
            obj.member_null(k);
    }
    void pair(const char* k, const std::optional<Coord>& p) {
        if (p)
            append_pair(obj.key(k), *p);
        else
            obj.member_null(k);
    }
    void route(const char* k, const std::vector<Coord>&) { obj.key(k) += route_text; }
};

}  // namespace

nlohmann::ordered_json Mover::snapshot() const {
    TreeSink sink;
    visit_snapshot(sink);
    return std::move(sink.doc);
}

void Mover::write_snapshot(std::string& out) const {
    TextSink sink{JsonObjectText(out), route_text()};
    visit_snapshot(sink);
    sink.obj.close();
}

const std::string& Mover::route_text() const {
    if (route != route_text_of_) {
        route_text_of_ = route;
        route_text_.assign("[");
        for (std::size_t i = 0; i < route.size(); ++i) {
            if (i)
                route_text_ += ',';
            append_pair(route_text_, route[i]);
        }
        route_text_ += ']';
    }
    return route_text_;
}

awaitable<void> Mover::teleport(double lat, double lon) {
    auto turn = co_await turns_.acquire();
    co_await _stop_in_turn();
    mode = "teleport";
    position = Coord{lat, lon};
    co_await _push(*position, true);
}

awaitable<void> Mover::start_route(std::vector<Coord> points, double new_speed, bool new_loop) {
    if (points.size() < 2)
        throw MoverError("A route needs at least two stops.");
    auto turn = co_await turns_.acquire();
    co_await _stop_in_turn();
    route = std::move(points);
    speed = at_least_min(new_speed);
    loop = new_loop;
    _seg = 0;
    _seg_pos = 0.0;
    route_total = 0.0;
    for (std::size_t i = 0; i + 1 < route.size(); ++i)
        route_total += haversine(route[i], route[i + 1]);
    route_done = 0.0;
    mode = "route";
    position = route.front();
    co_await _push(*position, true);
    _start_task(_run_route());
}

awaitable<void> Mover::start_joystick(double new_speed) {
    auto turn = co_await turns_.acquire();
    // Checked in turn: a teleport queued ahead of this call gives it a position.
    if (!position)
        throw MoverError("Teleport somewhere first, then use the joystick.");
    co_await _stop_in_turn();
    speed = at_least_min(new_speed);
    mode = "joystick";
    joy_active = false;
    _start_task(_run_joystick());
}

void Mover::steer(std::optional<double> new_heading, bool active, std::optional<double> new_speed) {
    if (new_heading) {
        double h = std::fmod(*new_heading, 360.0);
        if (h < 0)
            h += 360.0;
        heading = h >= 360.0 ? 0.0 : h;  // -1e-17 + 360 rounds to 360
    }
    joy_active = active;
    if (new_speed && *new_speed != 0)
        speed = at_least_min(*new_speed);
}

void Mover::set_speed(double new_speed) {
    speed = at_least_min(new_speed);
}

void Mover::set_paused(bool new_paused) {
    paused = new_paused;
    on_update(snapshot());
}

awaitable<void> Mover::stop() {
    auto turn = co_await turns_.acquire();
    co_await _stop_in_turn();
}

awaitable<void> Mover::_stop_in_turn() {
    if (_task) {
        std::shared_ptr<Task> task = _task;
        if (!task->done) {
            task->cancel.emit(asio::cancellation_type::terminal);
            while (!task->done) {
                boost::system::error_code ignored;
                co_await task->finished.async_wait(asio::redirect_error(use_awaitable, ignored));
            }
        }
        _task = nullptr;
    }
    if (mode == "route" || mode == "joystick")
        mode = position ? "teleport" : "idle";
    paused = false;
    on_update(snapshot());
}

void Mover::_start_task(awaitable<void> body) {
    auto task = std::make_shared<Task>(executor_);
    _task = task;
    // However the loop ends (cancelled, failed, or a route that finished),
    // its outcome is dropped: the next stop only needs to know it is over.
    asio::co_spawn(executor_, std::move(body),
                   asio::bind_cancellation_slot(task->cancel.slot(), [task](std::exception_ptr) {
                       task->done = true;
                       task->finished.cancel();
                   }));
}

awaitable<void> Mover::_push(Coord p, bool exact) {
    const Coord sent = exact ? p : jitter(p, realism, options_.rng ? *options_.rng : process_rng());
    co_await setter(sent.lat, sent.lon);
    // A setter that ignores cancellation may still complete after a stop
    // began; its position must not be reported as the current state.
    throw_if_cancelled(co_await asio::this_coro::cancellation_state);
    on_update(snapshot());
}

awaitable<void> Mover::_sleep_tick() {
    asio::steady_timer timer(executor_, options_.tick_sleep);
    co_await timer.async_wait(use_awaitable);
}

double Mover::_draw(double lo, double hi) {
    return std::uniform_real_distribution<double>(lo,
                                                  hi)(options_.rng ? *options_.rng : process_rng());
}

awaitable<void> Mover::_run_route() {
    for (;;) {
        co_await _sleep_tick();
        if (paused) {
            co_await _push(*position);
            continue;
        }
        double step = speed * TICK.count() * _draw(0.9, 1.1);
        while (step > 0) {
            const double remain = haversine(route[_seg], route[_seg + 1]) - _seg_pos;
            if (step < remain) {
                _seg_pos += step;
                route_done += step;
                step = 0;
                break;
            }
            step -= remain;
            route_done += remain;
            _seg += 1;
            _seg_pos = 0.0;
            if (_seg >= route.size() - 1) {
                position = route.back();
                co_await _push(*position, true);
                if (!loop) {
                    mode = "teleport";
                    on_update(snapshot());
                    co_return;
                }
                route = std::vector<Coord>(route.rbegin(), route.rend());
                _seg = 0;
                _seg_pos = 0.0;
                route_done = 0.0;
                break;  // the rest of the step is dropped at a turn-around
            }
        }
        heading = bearing(route[_seg], route[_seg + 1]);
        position = destination(route[_seg], heading, _seg_pos);
        co_await _push(*position);
    }
}

awaitable<void> Mover::_run_joystick() {
    for (;;) {
        co_await _sleep_tick();
        if (paused || !joy_active) {
            co_await _push(*position);
            continue;
        }
        const double step = speed * TICK.count() * _draw(0.92, 1.08);
        position = destination(*position, heading, step);
        co_await _push(*position);
    }
}

}  // namespace wandrel::motion
