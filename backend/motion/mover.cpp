#include "mover.hpp"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <exception>
#include <limits>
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

// Nearest whole number, halves to even (the default floating-point rounding
// mode). Out of range, it saturates (NaN reads 0): converting such a double
// to an integer is undefined.
std::int64_t round_half_even(double v) {
    constexpr double LIMIT = 9.2e18;  // below 2^63, exactly representable
    if (std::isnan(v))
        return 0;
    if (v >= LIMIT)
        return std::numeric_limits<std::int64_t>::max();
    if (v <= -LIMIT)
        return std::numeric_limits<std::int64_t>::min();
    return static_cast<std::int64_t>(std::nearbyint(v));
}

// A step that leaves the numbers behind (from a place no position can be)
// is not taken: the phone stays where it was.
Coord finite_or(Coord next, Coord here) {
    return std::isfinite(next.lat) && std::isfinite(next.lon) ? next : here;
}

nlohmann::ordered_json pair_json(Coord c) {
    return nlohmann::ordered_json::array({c.lat, c.lon});
}

// NaN reads as the slowest speed.
double playable(double v) {
    return v > MIN_SPEED ? std::min(v, MAX_SPEED) : MIN_SPEED;
}

double within(double v, double lo, double hi) {
    return v > lo ? std::min(v, hi) : lo;
}

// Options as the loop can trust them, whoever filled them in.
RouteOptions sane(RouteOptions o, std::size_t points) {
    o.wait_s = within(o.wait_s, 0.0, MAX_WAIT_S);
    o.wait_max_s = within(o.wait_max_s, o.wait_s, MAX_WAIT_S);
    o.pace_variation = within(o.pace_variation, 0.0, MAX_PACE_VARIATION);
    o.time_scale = within(o.time_scale, MIN_TIME_SCALE, MAX_TIME_SCALE);
    std::size_t last = 0;
    for (auto& i : o.stops)
        last = i = std::clamp(i, last, points - 1);
    if (o.times.size() != points)
        o.times.clear();
    return o;
}

// Whole seconds, rounded up: a wait of 0.5 s still holds for a tick.
std::int64_t whole_seconds_up(double s) {
    return static_cast<std::int64_t>(std::ceil(s));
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

Mover::Mover(asio::any_io_executor executor, Setter setter, Listener on_update,
             MoverOptions options)
    : setter_(std::move(setter)),
      on_update_(std::move(on_update)),
      executor_(std::move(executor)),
      options_(options),
      turns_(executor_) {
    seed_ = options_.seed;
    reseed();
}

Mover::~Mover() {
    cancel_task();
}

std::string_view Mover::mode_text() const {
    switch (mode_) {
        case Mode::idle:
            return "idle";
        case Mode::teleport:
            return "teleport";
        case Mode::route:
            return "route";
        case Mode::joystick:
            return "joystick";
    }
    return "idle";
}

// The snapshot's members in their order, handed to a sink that either
// builds the JSON tree or writes the text.
template <typename Sink>
void Mover::visit_snapshot(Sink& sink) const {
    std::optional<std::int64_t> eta;
    if (const auto left = seconds_left())
        eta = round_half_even(*left);
    sink.text("mode", mode_text());
    sink.pair("position", position_);
    sink.number("speed", played_speed());
    sink.number("realism", realism_);
    if (seed_)
        sink.whole("seed", static_cast<std::int64_t>(*seed_));
    sink.flag("paused", paused_);
    sink.flag("loop", loop_);
    sink.number("heading", heading_);
    sink.route("route", route_);
    sink.whole("route_total", round_half_even(route_total_));
    sink.whole("route_done", round_half_even(route_done_));
    sink.whole("segment", static_cast<std::int64_t>(seg_));
    sink.whole("eta_s", eta);
    // Only a route that uses them shows them: older clients see what they knew.
    if (route_options_.waits()) {
        if (waiting_)
            sink.wait("waiting", wait_stop_, whole_seconds_up(wait_left_));
        else
            sink.null("waiting");
    }
    if (route_options_.pace_variation > 0)
        sink.number("pace_variation", route_options_.pace_variation);
    if (route_options_.slow_turns)
        sink.flag("slow_turns", true);
    // The speed setting, which a timed stretch does not follow.
    if (route_options_.timed()) {
        sink.number("time_scale", route_options_.time_scale);
        sink.number("chosen_speed", speed_);
    }
    if (mode_ == Mode::joystick)
        sink.flag("steering", joy_active_);
}

double Mover::played_speed() const {
    if (mode_ == Mode::route && seg_ + 1 < route_.size())
        if (const auto timed = plan_.timed_speed(seg_))
            return *timed;
    return speed_;
}

std::optional<double> Mover::seconds_left() const {
    if (mode_ != Mode::route || speed_ == 0)
        return std::nullopt;
    double left = (route_total_ - route_done_) / speed_;
    if (route_options_.timed() && seg_ + 1 < route_.size())
        left =
            plan_.seconds_left(seg_, seg_pos_, haversine(route_[seg_], route_[seg_ + 1]), speed_);
    if (waiting_)
        left += static_cast<double>(whole_seconds_up(wait_left_));
    return left;
}

namespace {

struct TreeSink {
    nlohmann::ordered_json doc = nlohmann::ordered_json::object();
    void text(const char* k, std::string_view v) { doc[k] = std::string(v); }
    void number(const char* k, double v) { doc[k] = v; }
    void flag(const char* k, bool v) { doc[k] = v; }
    void whole(const char* k, std::optional<std::int64_t> v) {
        doc[k] = v ? nlohmann::ordered_json(*v) : nlohmann::ordered_json(nullptr);
    }
    void pair(const char* k, const std::optional<Coord>& p) {
        doc[k] = p ? pair_json(*p) : nlohmann::ordered_json(nullptr);
    }
    void null(const char* k) { doc[k] = nullptr; }
    void wait(const char* k, std::optional<std::size_t> stop, std::int64_t left) {
        auto& w = doc[k] = nlohmann::ordered_json::object();
        w["stop"] = stop ? nlohmann::ordered_json(*stop) : nlohmann::ordered_json(nullptr);
        w["left_s"] = left;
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
    append_json_number(out, c.lat);
    out += ',';
    append_json_number(out, c.lon);
    out += ']';
}

struct TextSink {
    JsonObjectText obj;
    const std::string* route_text;  // none: the route's points are left out
    void text(const char* k, std::string_view v) { obj.member(k, v); }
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
    void null(const char* k) { obj.member_null(k); }
    void wait(const char* k, std::optional<std::size_t> stop, std::int64_t left) {
        JsonObjectText w(obj.key(k));
        if (stop)
            w.member("stop", static_cast<std::int64_t>(*stop));
        else
            w.member_null("stop");
        w.member("left_s", left);
        w.close();
    }
    void route(const char* k, const std::vector<Coord>&) {
        if (route_text)
            obj.key(k) += *route_text;
    }
};

}  // namespace

nlohmann::ordered_json Mover::snapshot() const {
    TreeSink sink;
    visit_snapshot(sink);
    return std::move(sink.doc);
}

void Mover::write_snapshot(std::string& out, bool with_route) const {
    TextSink sink{JsonObjectText(out), with_route ? &route_text() : nullptr};
    visit_snapshot(sink);
    sink.obj.close();
}

const std::string& Mover::route_text() const {
    if (route_ != route_text_of_) {
        route_text_of_ = route_;
        route_text_.assign("[");
        for (std::size_t i = 0; i < route_.size(); ++i) {
            if (i)
                route_text_ += ',';
            append_pair(route_text_, route_[i]);
        }
        route_text_ += ']';
    }
    return route_text_;
}

void Mover::announce() {
    on_update_(*this);
}

void Mover::announce_quiet() {
    if (on_quiet_change_)
        on_quiet_change_();
}

awaitable<void> Mover::teleport(double lat, double lon) {
    auto turn = co_await turns_.acquire();
    co_await stop_in_turn();
    mode_ = Mode::teleport;
    position_ = Coord{lat, lon};
    co_await push(*position_, true);
}

awaitable<void> Mover::follow_to(double lat, double lon) {
    auto turn = co_await turns_.acquire();
    co_await stop_in_turn();
    mode_ = Mode::teleport;
    position_ = Coord{lat, lon};
    co_await push(*position_);
}

awaitable<void> Mover::start_route(std::vector<Coord> points, double new_speed, bool new_loop,
                                   RouteOptions options) {
    if (points.size() < 2)
        throw MoverError("A route needs at least two stops.");
    auto turn = co_await turns_.acquire();
    co_await stop_in_turn();
    route_ = std::move(points);
    speed_ = playable(new_speed);
    loop_ = new_loop;
    seg_ = 0;
    seg_pos_ = 0.0;
    route_total_ = 0.0;
    for (std::size_t i = 0; i + 1 < route_.size(); ++i)
        route_total_ += haversine(route_[i], route_[i + 1]);
    route_done_ = 0.0;
    route_options_ = sane(std::move(options), route_.size());
    plan_ = RoutePlan(route_, route_options_);
    pace_ = 0.0;
    reseed();
    mode_ = Mode::route;
    position_ = route_.front();
    co_await push(*position_, true);
    start_task(run_route());
}

awaitable<void> Mover::start_joystick(double new_speed) {
    auto turn = co_await turns_.acquire();
    // Checked in turn: a teleport queued ahead of this call gives it a position.
    if (!position_)
        throw MoverError("Teleport somewhere first, then use the joystick.");
    co_await stop_in_turn();
    speed_ = playable(new_speed);
    mode_ = Mode::joystick;
    joy_active_ = false;
    reseed();
    // Shown at once: the pad must not wait a tick for its first state.
    announce();
    start_task(run_joystick());
}

void Mover::steer(std::optional<double> new_heading, bool active, std::optional<double> new_speed) {
    if (new_heading) {
        double h = std::fmod(*new_heading, 360.0);
        if (h < 0)
            h += 360.0;
        heading_ = h >= 360.0 ? 0.0 : h;  // -1e-17 + 360 rounds to 360
    }
    joy_active_ = active;
    if (new_speed && *new_speed != 0)
        speed_ = playable(*new_speed);
    announce_quiet();
}

void Mover::set_speed(double new_speed) {
    speed_ = playable(new_speed);
    announce();
}

double Mover::bounded_realism(double realism) {
    // Written so that NaN becomes 0 rather than passing every comparison.
    return realism > 0 ? std::min(realism, MAX_REALISM) : 0.0;
}

void Mover::set_realism(double new_realism) {
    realism_ = bounded_realism(new_realism);
    announce();
}

void Mover::set_seed(std::uint64_t new_seed) {
    seed_ = new_seed;
    reseed();
    announce();
}

void Mover::reseed() {
    if (seed_)
        seeded_.seed(*seed_);
}

Rng& Mover::rng() {
    if (seed_)
        return seeded_;
    return options_.rng ? *options_.rng : process_rng();
}

void Mover::set_paused(bool new_paused) {
    paused_ = new_paused;
    announce();
}

void Mover::forget_position() {
    // A loop would go on pushing a position that no longer exists.
    cancel_task();
    waiting_ = false;
    position_.reset();
    mode_ = Mode::idle;
    announce();
}

awaitable<void> Mover::stop() {
    auto turn = co_await turns_.acquire();
    co_await stop_in_turn();
}

awaitable<void> Mover::stop_in_turn() {
    if (task_) {
        std::shared_ptr<Task> task = task_;
        if (!task->done) {
            task->cancel.emit(asio::cancellation_type::terminal);
            while (!task->done) {
                boost::system::error_code ignored;
                co_await task->finished.async_wait(asio::redirect_error(use_awaitable, ignored));
            }
        }
        task_ = nullptr;
    }
    if (mode_ == Mode::route || mode_ == Mode::joystick)
        mode_ = position_ ? Mode::teleport : Mode::idle;
    paused_ = false;
    waiting_ = false;
    announce();
}

void Mover::start_task(awaitable<void> body) {
    auto task = std::make_shared<Task>(executor_);
    task_ = task;
    // However the loop ends (cancelled, failed, or a route that finished),
    // its outcome is dropped: the next stop only needs to know it is over.
    asio::co_spawn(executor_, std::move(body),
                   asio::bind_cancellation_slot(task->cancel.slot(), [task](std::exception_ptr) {
                       task->done = true;
                       task->finished.cancel();
                   }));
}

// Asks a running loop to end; it stays in task_ so that the next stop
// still waits for it to be over.
void Mover::cancel_task() {
    if (task_ && !task_->done)
        task_->cancel.emit(asio::cancellation_type::terminal);
}

awaitable<void> Mover::push(Coord p, bool exact) {
    const Coord sent = exact ? p : finite_or(jitter(p, realism_, rng()), p);
    announce_quiet();
    co_await setter_(sent.lat, sent.lon);
    // A setter that ignores cancellation may still complete after a stop
    // began; its position must not be reported as the current state.
    throw_if_cancelled(co_await asio::this_coro::cancellation_state);
    announce();
}

awaitable<void> Mover::sleep_tick() {
    if (options_.tick_wait) {
        co_await options_.tick_wait();
        co_return;
    }
    asio::steady_timer timer(executor_, options_.tick_sleep);
    co_await timer.async_wait(use_awaitable);
}

double Mover::draw(double lo, double hi) {
    return std::uniform_real_distribution<double>(lo, hi)(rng());
}

awaitable<void> Mover::run_route() {
    for (;;) {
        co_await sleep_tick();
        if (paused_) {
            co_await push(*position_);
            continue;
        }
        if (waiting_) {
            wait_left_ -= TICK.count();
            if (wait_left_ > 0) {
                co_await push(*position_);
                continue;
            }
            waiting_ = false;
        }
        if (advance() == Advance::end) {
            position_ = route_.back();
            co_await push(*position_, true);
            if (!loop_) {
                mode_ = Mode::teleport;
                announce();
                co_return;
            }
            turn_around();
        }
        place_on_route();
        co_await push(*position_);
    }
}

// A tick's step covers speed x TICK x a random factor in metres at the chosen
// speed; each segment spends it at its own rate (1 on a plain route, so that
// the arithmetic is exactly that of one speed).
Mover::Advance Mover::advance() {
    double step = speed_ * TICK.count() * draw(0.9, 1.1);
    const double pace = drift_pace();
    while (step > 0) {
        const double len = haversine(route_[seg_], route_[seg_ + 1]);
        const double remain = len - seg_pos_;
        const double rate = segment_rate(len, pace);
        if (rate > 0 && step * rate < remain) {
            seg_pos_ += step * rate;
            route_done_ += step * rate;
            return Advance::moved;
        }
        step -= rate > 0 ? remain / rate : 0.0;
        route_done_ += remain;
        seg_ += 1;
        seg_pos_ = 0.0;
        if (seg_ >= route_.size() - 1)
            return Advance::end;
        // The rest of the step is dropped where the route waits.
        if (route_options_.waits())
            if (const auto stop = plan_.stop_at(seg_); stop && begin_wait(stop))
                return Advance::stop;
    }
    return Advance::moved;
}

// A bounded random walk: it never leaves the variation's range and never
// moves more than PACE_STEP between ticks. Without variation nothing is drawn.
double Mover::drift_pace() {
    const double range = route_options_.pace_variation;
    if (range <= 0)
        return 1.0;
    double next = pace_ + draw(-PACE_STEP, PACE_STEP);
    if (next > range)
        next = 2 * range - next;
    else if (next < -range)
        next = -2 * range - next;
    pace_ = std::clamp(next, -range, range);
    return 1.0 + pace_;
}

double Mover::segment_rate(double len, double pace) const {
    if (const auto timed = plan_.timed_speed(seg_))
        return *timed / speed_;
    return pace * plan_.turn_share(seg_, seg_pos_, len);
}

bool Mover::begin_wait(std::optional<std::size_t> stop) {
    double seconds = route_options_.wait_s;
    if (route_options_.wait_max_s > seconds)
        seconds = draw(seconds, route_options_.wait_max_s);
    if (!(seconds > 0))
        return false;
    waiting_ = true;
    wait_left_ = seconds;
    wait_stop_ = stop;
    return true;
}

void Mover::turn_around() {
    route_ = std::vector<Coord>(route_.rbegin(), route_.rend());
    seg_ = 0;
    seg_pos_ = 0.0;
    route_done_ = 0.0;
    plan_.reverse();
    if (route_options_.waits())
        begin_wait(plan_.stop_at(0));
}

void Mover::place_on_route() {
    if (const double towards = bearing(route_[seg_], route_[seg_ + 1]); std::isfinite(towards))
        heading_ = towards;
    // A waiting phone stands on the stop itself.
    position_ = waiting_ ? route_[seg_]
                         : finite_or(destination(route_[seg_], heading_, seg_pos_), *position_);
}

awaitable<void> Mover::run_joystick() {
    for (;;) {
        co_await sleep_tick();
        if (paused_ || !joy_active_) {
            co_await push(*position_);
            continue;
        }
        const double step = speed_ * TICK.count() * draw(0.92, 1.08);
        position_ = finite_or(destination(*position_, heading_, step), *position_);
        co_await push(*position_);
    }
}

}  // namespace wandrel::motion
