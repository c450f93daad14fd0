/*
 * Checks a Mover from outside by what it pushes to a fake phone and what it reports to its
 * listener. The fixture runs everything on one io_context in the test's own thread, with ticks
 * that sleep 1 ms but cover one second of travel. run() drives one operation to its end and pump()
 * lets a started loop tick until a condition holds; pushes land in the phone and reports in two
 * lists, which the tests then compare. Since no other thread takes part, nothing moves between two
 * such calls. The last tests check the functions that place stops and times on a line.
 */
#include "backend/motion/mover.hpp"

#include "backend/common/json_text.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <functional>
#include <limits>
#include <map>
#include <optional>
#include <set>

#include <boost/asio.hpp>
#include <nlohmann/json.hpp>

namespace wandrel::motion {

// Reaches state that no public operation sets on its own, for the cases
// that need a route changed in place or a chosen distance left.
struct MoverTestAccess {
    // These hand out references, so a test writes straight into the Mover: nothing is reported and
    // no limit is applied to the value.
    static std::vector<Coord>& route(Mover& m) { return m.route_; }
    static std::optional<Coord>& position(Mover& m) { return m.position_; }
    static Mover::Mode& mode(Mover& m) { return m.mode_; }
    static double& speed(Mover& m) { return m.speed_; }
    static double& route_total(Mover& m) { return m.route_total_; }
    static double& route_done(Mover& m) { return m.route_done_; }
    static double seg_pos(const Mover& m) { return m.seg_pos_; }
    // Handed out as a bare pointer, for comparing: null means that no loop is held, and an equal
    // address that the same loop is still there.
    static const void* task(const Mover& m) { return m.task_.get(); }
};

}  // namespace wandrel::motion

namespace {

namespace asio = boost::asio;
using asio::awaitable;
using nlohmann::ordered_json;
using namespace std::chrono_literals;
using namespace wandrel::motion;

// Stands in for the phone: records what it is told and can fail, stall or
// dawdle on chosen pushes (counted from 0).
struct FakePhone {
    explicit FakePhone(asio::io_context& io) : io(io) {}

    awaitable<void> push(double lat, double lon) {
        // Counted on entry, before anything can wait or fail. A push that is stalled, cancelled or
        // refused is therefore in `calls` but not in `sent`.
        const std::size_t index = calls++;
        if (delay > 0ms) {
            asio::steady_timer t(io, delay);
            // Binding an empty cancellation slot cuts this wait off from the coroutine's own, so a
            // cancelled push still takes its full delay.
            if (ignore_cancel)
                co_await t.async_wait(
                    asio::bind_cancellation_slot(asio::cancellation_slot(), asio::use_awaitable));
            else
                co_await t.async_wait(asio::use_awaitable);
        }
        // From this index on every push stalls, not just one. The timer never expires, so only
        // cancellation ends the wait, and `held` tells the test that the loop has arrived here.
        if (hold_at && index >= *hold_at) {
            held = true;
            asio::steady_timer forever(io, asio::steady_timer::time_point::max());
            co_await forever.async_wait(asio::use_awaitable);
        }
        // Exactly one push fails. Later ones would succeed, so a loop that wrongly went on would
        // show up in `sent`.
        if (fail_at && index == *fail_at)
            throw std::runtime_error("The phone went away.");
        sent.push_back({lat, lon});
    }

    Setter setter() {
        return [this](double lat, double lon) { return push(lat, lon); };
    }

    asio::io_context& io;
    std::vector<Coord> sent;
    std::size_t calls = 0;
    // Both compare with `calls`, which runs on when make() builds another Mover on the same phone.
    // Mid-test they are best set relative to phone.calls.
    std::optional<std::size_t> fail_at, hold_at;
    std::chrono::milliseconds delay{0};
    bool ignore_cancel = false;
    bool held = false;
};

class MoverTest : public ::testing::Test {
  protected:
    // Gives each case a fresh Mover but keeps the phone, with its counters and its list, and the
    // random generator, which goes on from where it stood. Tests that compare runs reseed or clear
    // these themselves.
    Mover& make(double realism = 0.0, std::optional<std::uint64_t> seed = std::nullopt) {
        // A loop of the one before would outlive its Mover.
        if (mover)
            run(mover->stop());
        mover = std::make_unique<Mover>(
            io.get_executor(), phone.setter(),
            [this](const Mover& changed) {
                snaps.push_back(changed.snapshot());
                // Both lists grow together, so snaps[i] and states[i] describe the same report. A
                // test that clears snaps alone must not pair them by index afterwards.
                states.push_back({mover->segment(), mover->route_done(), mover->pace(),
                                  mover->position(), mover->wait_left()});
            },
            MoverOptions{.tick_sleep = 1ms, .rng = &rng, .seed = seed});
        // Setting the realism is itself a report, so the lists are emptied after it and a test
        // starts from none.
        mover->set_realism(realism);
        snaps.clear();
        states.clear();
        return *mover;
    }

    void TearDown() override {
        if (mover) {
            // Lifted before stop(), so that no further push stalls or fails while the loop is
            // being ended.
            phone.hold_at.reset();
            phone.fail_at.reset();
            run(mover->stop());
        }
    }

    // Runs one operation to its end, with any loops it started going on meanwhile.
    template <typename T>
    void run(awaitable<T> op) {
        std::exception_ptr failure;
        bool done = false;
        // The variadic tail takes the result of an operation of any type and drops it. This
        // function has to return void because ASSERT_TRUE below leaves it with a plain return.
        asio::co_spawn(io, std::move(op), [&](std::exception_ptr e, auto&&...) {
            failure = e;
            done = true;
        });
        pump([&] { return done; });
        ASSERT_TRUE(done) << "operation never finished";
        // Thrown again in the test's own frame, where message_of or the test itself can catch it.
        if (failure)
            std::rethrow_exception(failure);
    }

    // Lets the loop run until `ready` holds, or it runs dry, or a bound passes.
    template <typename Pred>
    void pump(Pred ready) {
        // The condition is looked at between single handlers, so the loop stops close to the
        // moment it comes true. Leaving says nothing about success: after 200000 handlers or two
        // seconds without one it returns as well, so callers check the condition again.
        for (int i = 0; i < 200000 && !ready(); ++i) {
            // Once it has run out of work the io_context stays stopped and would run nothing until
            // restarted.
            if (io.stopped())
                io.restart();
            if (io.run_one_for(2s) == 0)
                break;
        }
    }

    // Lets a few tick lengths of time pass.
    void idle_for(std::chrono::milliseconds span) {
        if (io.stopped())
            io.restart();
        io.run_for(span);
    }

    // An empty string means that the operation succeeded, so comparing with a message also fails
    // when nothing was thrown.
    std::string message_of(awaitable<void> op) {
        try {
            run(std::move(op));
        } catch (const std::exception& e) {
            return e.what();
        }
        return "";
    }

    asio::io_context io;
    FakePhone phone{io};
    // A fixed seed makes the draws the same in each run of a test, including those that expect
    // jittered points to differ.
    Rng rng{20261215};
    std::vector<ordered_json> snaps;
    // What the Mover held at each report, beyond what the snapshot rounds.
    struct State {
        std::size_t segment;
        double done, pace;
        std::optional<Coord> position;
        std::optional<double> wait_left;
    };
    std::vector<State> states;
    std::unique_ptr<Mover> mover;
};

ordered_json pos(Coord c) {
    return ordered_json::array({c.lat, c.lon});
}

TEST_F(MoverTest, NewSnapshotHasEveryMemberInOrder) {
    make(1.0);
    // Compared as text because two trees would not show whether a number is written as 0 or 0.0;
    // ordered_json keeps the members in the order they were added.
    EXPECT_EQ(mover->snapshot().dump(),
              R"({"mode":"idle","position":null,"speed":1.4,"realism":1.0,"paused":false,)"
              R"("loop":false,"heading":0.0,"route":[],"route_total":0,"route_done":0,)"
              R"("segment":0,"eta_s":null})");
}

// The text written for broadcasts must always say what the tree says,
// also after the route changed in place.
TEST_F(MoverTest, SnapshotTextMatchesTheTree) {
    auto& m = make(1.5);
    auto text_of = [&] {
        std::string out;
        m.write_snapshot(out);
        return out;
    };
    EXPECT_EQ(text_of(), wandrel::write_json(m.snapshot()));
    run(m.start_route({{1, 2}, {1.5, 2.5}, {-3.25, 1e-7}}, 3, true));
    EXPECT_EQ(text_of(), wandrel::write_json(m.snapshot()));
    // A writer that kept the route's text and judged by length alone whether it still holds would
    // go on showing 1.5 here.
    MoverTestAccess::route(m)[1].lat = 7.0;  // same length, new content
    m.set_paused(true);
    MoverTestAccess::position(m).reset();
    EXPECT_EQ(text_of(), wandrel::write_json(m.snapshot()));
    // Looks for the new value itself, so that text and tree cannot agree on the old one.
    EXPECT_NE(text_of().find("[7.0,2.5]"), std::string::npos);
    run(m.stop());
    EXPECT_EQ(text_of(), wandrel::write_json(m.snapshot()));
}

TEST_F(MoverTest, SnapshotRoundsHalvesToEven) {
    // A half goes to the even neighbour: 1234.5 m gives 1234 and 1235.5 m gives 1236, where
    // rounding halves up would give 1235 and 1236. The time left is (total - done) / speed, so
    // (105 - 100) / 2 = 2.5 becomes 2 and (107 - 100) / 2 = 3.5 becomes 4.
    struct Case {
        double total, done, speed;
        std::int64_t total_m, eta_s;
    };
    const Case cases[] = {
        {1234.5, 0, 1000, 1234, 1},
        {1235.5, 0, 1000, 1236, 1},
        {105, 100, 2, 105, 2},  // 2.5 s left
        {107, 100, 2, 107, 4},  // 3.5 s left
    };
    auto& m = make();
    MoverTestAccess::mode(m) = Mover::Mode::route;
    for (const auto& c : cases) {
        MoverTestAccess::route_total(m) = c.total;
        MoverTestAccess::route_done(m) = c.done;
        MoverTestAccess::speed(m) = c.speed;
        const auto snap = m.snapshot();
        EXPECT_EQ(snap["route_total"], c.total_m);
        EXPECT_EQ(snap["eta_s"], c.eta_s);
    }
    // The distances are still set, so the mode alone takes the estimate away.
    MoverTestAccess::mode(m) = Mover::Mode::teleport;
    EXPECT_TRUE(m.snapshot()["eta_s"].is_null());
}

TEST_F(MoverTest, StopOnIdleReportsOnceAndOnlyClearsPause) {
    auto& m = make();
    m.set_paused(true);
    snaps.clear();
    // Taken while paused, so that `paused` is the one member expected to differ afterwards.
    const auto before = m.snapshot();
    run(m.stop());
    ASSERT_EQ(snaps.size(), 1u);
    auto expected = before;
    expected["paused"] = false;
    EXPECT_EQ(snaps[0], expected);
}

TEST_F(MoverTest, TeleportSendsExactPointAndReportsTwice) {
    // With a realism of 3 m a jittered push would show: a teleport has to send the point itself.
    auto& m = make(3.0);
    run(m.teleport(10.5, 20.25));
    ASSERT_EQ(phone.sent.size(), 1u);
    EXPECT_EQ(phone.sent[0], (Coord{10.5, 20.25}));
    ASSERT_EQ(snaps.size(), 2u);
    // The first report comes from the stop that precedes each start, when there is no position
    // yet; the second follows the push.
    EXPECT_TRUE(snaps[0]["position"].is_null());
    EXPECT_EQ(snaps[1]["position"], pos({10.5, 20.25}));
    EXPECT_EQ(snaps[1]["mode"], "teleport");
    EXPECT_EQ(MoverTestAccess::task(m), nullptr);
    idle_for(10ms);
    EXPECT_EQ(phone.sent.size(), 1u) << "a teleport must not keep sending";
}

TEST_F(MoverTest, SpeedsHaveAFloorAndACeiling) {
    struct Case {
        double given, kept;
    };
    const Case cases[] = {{-5, 0.2},  {0, 0.2},   {0.1, 0.2},
                          {0.2, 0.2}, {3.5, 3.5}, {MAX_SPEED + 1, MAX_SPEED}};
    auto& m = make();
    run(m.teleport(1, 1));
    for (const auto& c : cases) {
        snaps.clear();
        m.set_speed(c.given);
        EXPECT_EQ(m.speed(), c.kept) << "set_speed " << c.given;
        ASSERT_EQ(snaps.size(), 1u) << "set_speed reports once";
        EXPECT_EQ(snaps[0]["speed"], c.kept);
        // 9 is a speed that none of the cases gives, so it shows whether steer() changed anything.
        // For steer() a speed of 0 means keep the present one, while -5 is raised to the floor of
        // 0.2. The start operations have no such exception and raise 0 as well.
        m.set_speed(9);
        m.steer(std::nullopt, false, c.given);
        EXPECT_EQ(m.speed(), c.given == 0 ? 9 : c.kept) << "steer " << c.given;
        run(m.start_joystick(c.given));
        EXPECT_EQ(m.speed(), c.kept) << "start_joystick " << c.given;
        run(m.start_route({{1, 1}, {1, 1.001}}, c.given));
        EXPECT_EQ(m.speed(), c.kept) << "start_route " << c.given;
    }
    m.set_speed(7);
    m.steer(std::nullopt, true);
    EXPECT_EQ(m.speed(), 7);
}

TEST_F(MoverTest, RealismIsKeptWithinFiveMetresAndReportedOnce) {
    struct Case {
        double given, kept;
    };
    const Case cases[] = {{-1, 0},
                          {0, 0},
                          {2.5, 2.5},
                          {5, 5},
                          {5.01, 5},
                          {1e9, 5},
                          {std::numeric_limits<double>::quiet_NaN(), 0}};
    // Starts from 1.0 so that the cases expecting 0 have something to change. Not-a-number counts
    // as 0, where a plain comparison against the limits would let it through.
    auto& m = make(1.0);
    for (const auto& c : cases) {
        snaps.clear();
        m.set_realism(c.given);
        EXPECT_EQ(m.realism(), c.kept) << c.given;
        ASSERT_EQ(snaps.size(), 1u) << c.given;
        EXPECT_EQ(snaps[0], m.snapshot()) << c.given;
        EXPECT_EQ(snaps[0]["realism"], c.kept) << c.given;
    }
}

// Whatever was going on, the position is gone, the mode is idle, and a loop
// that was running sends and reports nothing more.
TEST_F(MoverTest, ForgetPositionGoesIdleAndReportsOnce) {
    struct Case {
        const char* what;
        std::function<awaitable<void>(Mover&)> before;
    };
    const Case cases[] = {
        {"idle", [](Mover& m) { return m.stop(); }},
        {"teleport", [](Mover& m) { return m.teleport(3, 4); }},
        {"route",
         [](Mover& m) {
             return m.start_route({{3, 4}, {3, 4.1}}, 5);
         }},
        {"joystick",
         [](Mover& m) -> awaitable<void> {
             co_await m.teleport(3, 4);
             co_await m.start_joystick(5);
             m.steer(90, true);
         }},
    };
    for (const auto& c : cases) {
        auto& m = make();
        run(c.before(m));
        // The route and the joystick are let run until three pushes are out, so there is a live
        // loop to cut off. The idle and teleport cases have no task, and the wait ends at once.
        pump([&] { return phone.sent.size() >= 3 || MoverTestAccess::task(m) == nullptr; });
        snaps.clear();
        m.forget_position();
        EXPECT_EQ(m.position(), std::nullopt) << c.what;
        EXPECT_EQ(m.mode(), Mover::Mode::idle) << c.what;
        EXPECT_EQ(m.mode_text(), "idle") << c.what;
        ASSERT_EQ(snaps.size(), 1u) << c.what;
        EXPECT_EQ(snaps[0], m.snapshot()) << c.what;
        EXPECT_TRUE(snaps[0]["position"].is_null()) << c.what;

        // Counted after the call: a loop that survived would send about ten more points in these
        // 10 ms.
        const std::size_t sent = phone.sent.size();
        idle_for(10ms);
        EXPECT_EQ(phone.sent.size(), sent) << c.what;
        EXPECT_EQ(snaps.size(), 1u) << c.what;
        // forget_position() does not wait, so stop() collects what is left of the task. With no
        // position known the mode stays idle instead of becoming teleport.
        run(m.stop());
        EXPECT_EQ(m.mode(), Mover::Mode::idle) << c.what;
        EXPECT_EQ(MoverTestAccess::task(m), nullptr) << c.what;
        EXPECT_EQ(message_of(m.start_joystick(2)),
                  "Teleport somewhere first, then use the joystick.")
            << c.what;
        // The phone outlives the Mover, and the wait for three pushes in the next case has to
        // count from zero.
        phone.sent.clear();
    }
}

TEST_F(MoverTest, SteerReducesHeadingIntoOneTurn) {
    struct Case {
        std::optional<double> given;
        bool active;
        double heading;
    };
    // -90 + 360 = 270 and 450 - 360 = 90, while 360 and -720 are whole turns and give 0. The last
    // case passes no heading and keeps the 359.5 of the one before, so the order of the cases
    // matters.
    const Case cases[] = {
        {-90, true, 270}, {450, true, 90},      {360, true, 0},
        {-720, true, 0},  {359.5, true, 359.5}, {std::nullopt, false, 359.5},
    };
    auto& m = make();
    for (const auto& c : cases) {
        m.steer(c.given, c.active);
        EXPECT_EQ(m.heading(), c.heading);
        EXPECT_EQ(m.joy_active(), c.active);
        EXPECT_GE(m.heading(), 0);
        EXPECT_LT(m.heading(), 360);
    }
    EXPECT_TRUE(snaps.empty()) << "steer does not report";
}

TEST_F(MoverTest, UserErrorsChangeNothing) {
    auto& m = make();
    EXPECT_EQ(message_of(m.start_joystick(2)), "Teleport somewhere first, then use the joystick.");
    run(m.start_route({{0, 0}, {0, 0.01}}, 5));
    // The loop's next push waits: however slow the machine, nothing moves
    // while the refusals are checked.
    phone.hold_at = phone.calls;
    pump([&] { return phone.held; });
    const std::size_t reported = snaps.size();
    const auto before = m.snapshot();
    // Compared by address below: a loop stopped and started again would leave the same mode behind
    // but not the same task.
    auto* task = MoverTestAccess::task(m);
    for (auto points : {std::vector<Coord>{}, std::vector<Coord>{{1, 1}}})
        EXPECT_EQ(message_of(m.start_route(points, 5)), "A route needs at least two stops.");
    EXPECT_EQ(snaps.size(), reported);
    EXPECT_EQ(m.snapshot(), before);
    EXPECT_EQ(MoverTestAccess::task(m), task) << "the running loop must survive";
    EXPECT_TRUE(phone.held) << "and it is still in its push";
}

TEST_F(MoverTest, RouteOfOneRepeatedPointEndsOnItsFirstTick) {
    auto& m = make();
    // The length is zero, so there is no distance to divide by or to walk. The first tick must see
    // the route as finished instead of looking for a place on it.
    run(m.start_route({{5, 5}, {5, 5}}, 1.4));
    EXPECT_EQ(snaps.back()["route_total"], 0);
    pump([&] { return m.mode() == Mover::Mode::teleport; });
    ASSERT_EQ(phone.sent.size(), 2u);  // the start, then the exact end
    EXPECT_EQ(phone.sent[1], (Coord{5, 5}));
    EXPECT_EQ(snaps.back()["mode"], "teleport");
}

TEST_F(MoverTest, RouteEndWithoutLoopReportsArrivalThenTeleport) {
    auto& m = make(2.0);
    const std::vector<Coord> stops{{48.0, 2.0}, {48.0, 2.0001}, {48.0001, 2.0001}};
    // The line is about 7.4 + 11.1 = 18.5 m long and a step at 25 m/s covers at least 22.5 m, so
    // the first tick already arrives. With a realism of 2 m the two exact points also show that
    // the ends go out without jitter.
    run(m.start_route(stops, 25));
    EXPECT_EQ(phone.sent[0], stops[0]) << "first point goes out exactly";
    pump([&] { return m.mode() == Mover::Mode::teleport; });
    ASSERT_GE(snaps.size(), 2u);
    // The arrival is reported while the mode is still route, with nothing left to go. The change
    // to teleport is a report of its own and keeps the route and its length.
    const auto& arrived = snaps[snaps.size() - 2];
    const auto& ended = snaps.back();
    EXPECT_EQ(arrived["mode"], "route");
    EXPECT_EQ(arrived["position"], pos(stops.back()));
    EXPECT_EQ(arrived["eta_s"], 0);
    EXPECT_EQ(ended["mode"], "teleport");
    // Two segments have the indices 0 and 1, so 2 stands for the end of the route.
    EXPECT_EQ(ended["segment"], 2);
    EXPECT_TRUE(ended["eta_s"].is_null());
    EXPECT_EQ(ended["route"].size(), 3u);
    EXPECT_EQ(ended["route_total"], arrived["route_total"]);
    EXPECT_EQ(phone.sent.back(), stops.back()) << "last stop goes out exactly";
    const std::size_t sent = phone.sent.size();
    idle_for(10ms);
    EXPECT_EQ(phone.sent.size(), sent) << "the loop must have ended";
}

TEST_F(MoverTest, OneStepCrossesSeveralShortSegments) {
    auto& m = make();
    // Segments of about 1.1 m each; a step at 10 m/s is 9 to 11 m.
    std::vector<Coord> stops;
    for (int i = 0; i < 30; ++i)
        stops.push_back({0, i * 0.00001});
    run(m.start_route(stops, 10));
    // Push 0 is the start and push 1 the first tick; push 2 stalls, so the state below is that of
    // a single step.
    phone.hold_at = 2;  // keep the loop from running past the first tick
    pump([&] { return phone.sent.size() == 2; });
    ASSERT_EQ(phone.sent.size(), 2u);
    EXPECT_GE(m.segment(), 7u);
    EXPECT_GE(m.route_done(), 9.0);
    EXPECT_LE(m.route_done(), 11.0);
    // The same distance worked out a second way: the whole segments passed plus the position
    // within the present one. Both must agree, or the progress shown drifts from the place on the
    // route.
    double covered = MoverTestAccess::seg_pos(m);
    for (std::size_t i = 0; i < m.segment(); ++i)
        covered += haversine(stops[i], stops[i + 1]);
    EXPECT_NEAR(m.route_done(), covered, 1e-9);
    EXPECT_NEAR(haversine(stops[0], *m.position()), covered, 1e-6);
    EXPECT_EQ(phone.sent[1], *m.position()) << "realism 0 sends the true position";
}

TEST_F(MoverTest, LoopingRouteTurnsAroundAndDropsTheRestOfTheStep) {
    auto& m = make();
    const std::vector<Coord> stops{{10, 10}, {10, 10.00002}, {10, 10.00004}};  // ~4.4 m
    run(m.start_route(stops, 25, true));
    const double total = m.route_total();
    // The turn reverses the route in place, so its first point tells the direction.
    pump([&] { return m.route().front() == stops.back(); });
    ASSERT_EQ(m.route().front(), stops.back());
    // The tick that turned around sent the exact end, then the reversed start.
    ASSERT_GE(phone.sent.size(), 3u);
    EXPECT_EQ(phone.sent[1], stops.back());
    EXPECT_NEAR(haversine(phone.sent[2], stops.back()), 0.0, 1e-6);
    EXPECT_EQ(m.route(), (std::vector<Coord>{stops.rbegin(), stops.rend()}));
    // A step of at least 22.5 m on a line of 4.4 m leaves some 18 m over. None of it is carried
    // into the way back, so both the segment and the distance done start from zero.
    EXPECT_EQ(m.segment(), 0u);
    EXPECT_EQ(m.route_done(), 0.0);
    EXPECT_EQ(m.route_total(), total);
    EXPECT_EQ(m.mode(), Mover::Mode::route);
    // And back again: it plays there and back, never jumping to the first stop.
    pump([&] { return m.route().front() == stops.front(); });
    EXPECT_EQ(m.route(), stops);
}

TEST_F(MoverTest, PausedRouteHoldsItsPositionWithFreshJitter) {
    auto& m = make(2.0);
    run(m.start_route({{30, 30}, {30, 30.1}}, 5));
    pump([&] { return phone.sent.size() >= 3; });
    // Pausing does not end the loop: it goes on ticking and sending, and only the progress stands
    // still. That is why the wait below for five more pushes is met.
    m.set_paused(true);
    const Coord held = *m.position();
    const double done = m.route_done();
    const auto eta = m.snapshot()["eta_s"];
    const std::size_t from = phone.sent.size();
    pump([&] { return phone.sent.size() >= from + 5; });
    ASSERT_GE(phone.sent.size(), from + 5);
    for (std::size_t i = from; i < phone.sent.size(); ++i) {
        // The realism is the largest distance in metres that a sent point may lie from the true
        // one; the tiny addition allows for rounding in the distance formula.
        EXPECT_LE(haversine(phone.sent[i], held), 2.0 + 1e-9);
        EXPECT_NE(phone.sent[i], held) << "held positions are still jittered";
    }
    EXPECT_EQ(*m.position(), held);
    EXPECT_EQ(m.route_done(), done);
    EXPECT_EQ(m.snapshot()["eta_s"], eta);
    EXPECT_TRUE(m.snapshot()["paused"]);

    m.set_realism(0);
    // The change applies to a loop that is already running: from the next push on, the true
    // position itself goes out.
    const std::size_t exact_from = phone.sent.size();
    pump([&] { return phone.sent.size() >= exact_from + 3; });
    for (std::size_t i = exact_from; i < phone.sent.size(); ++i)
        EXPECT_EQ(phone.sent[i], held);
}

TEST_F(MoverTest, JoystickShowsAtOnceAndMovesFromTheTruePosition) {
    auto& m = make(2.0);
    run(m.teleport(40, -3));
    snaps.clear();
    run(m.start_joystick(5));
    EXPECT_EQ(phone.sent.size(), 1u) << "starting sends nothing";
    ASSERT_EQ(snaps.size(), 2u);
    EXPECT_EQ(snaps[0]["mode"], "teleport") << "the stop reports first";
    EXPECT_EQ(snaps[1]["mode"], "joystick") << "then the new mode, without waiting a tick";

    // Released: each tick holds the true position, jittered.
    pump([&] { return phone.sent.size() >= 3; });
    EXPECT_EQ(snaps.back()["mode"], "joystick");
    // The jitter is on the point sent, not on the position kept, so standing still does not wander
    // off.
    EXPECT_EQ(*m.position(), (Coord{40, -3}));
    EXPECT_NE(phone.sent[1], (Coord{40, -3}));

    // Held northwards: longitude never drifts, which it would if a step
    // started from a jittered point.
    m.steer(0, true);
    const std::size_t from = phone.sent.size();
    pump([&] { return phone.sent.size() >= from + 4; });
    // An exact comparison on purpose: a due north step from the true position leaves the longitude
    // untouched.
    EXPECT_EQ(m.position()->lon, -3.0);
    const double moved = haversine({40, -3}, *m.position());
    const double ticks = static_cast<double>(phone.sent.size() - from);
    // Each tick walks the speed times a factor between 0.92 and 1.08, so four ticks at 5 m/s add
    // up to between 18.4 and 21.6 m.
    EXPECT_GE(moved, ticks * 5 * 0.92 - 1e-6);
    EXPECT_LE(moved, ticks * 5 * 1.08 + 1e-6);
}

// The snapshot tells a joystick that stands from one that walks, so that no
// client says "moving" while the phone is held; other modes do not carry it.
TEST_F(MoverTest, JoystickSnapshotSaysWhetherAnythingSteers) {
    auto& m = make();
    run(m.teleport(40, -3));
    EXPECT_FALSE(m.snapshot().contains("steering"));
    run(m.start_joystick(5));
    EXPECT_EQ(m.snapshot()["steering"], false);
    m.steer(90, true);
    // steer() does not report, so the change appears with the next tick. The defaults in this wait
    // and the later one are each the value not waited for, so a report without the member cannot
    // end either.
    pump([&] { return snaps.back().value("steering", false); });
    EXPECT_EQ(snaps.back()["steering"], true) << "the next tick reports the steer";
    m.steer(std::nullopt, false);
    pump([&] { return !snaps.back().value("steering", true); });
    EXPECT_EQ(snaps.back()["steering"], false);
    run(m.stop());
    EXPECT_FALSE(m.snapshot().contains("steering"));
}

TEST_F(MoverTest, SetterFailureOnATickEndsTheLoopQuietly) {
    auto& m = make();
    // The indices are 0 for the start, 1 and 2 for two ticks and 3 for the failure, hence four
    // calls. The four reports are the stop before the start, the start and those two ticks.
    phone.fail_at = 3;  // the start, two ticks, then the third tick fails
    run(m.start_route({{0, 0}, {0, 1}}, 10));
    pump([&] { return phone.calls >= 4; });
    idle_for(10ms);
    EXPECT_EQ(phone.calls, 4u) << "nothing is sent after the failure";
    // The loop ends without touching the mode, so it still reads as a route until stop() clears
    // up.
    EXPECT_EQ(m.mode(), Mover::Mode::route);
    EXPECT_EQ(snaps.back()["mode"], "route");
    EXPECT_EQ(snaps.size(), 4u) << "the failed push is not reported";
    run(m.stop());
    EXPECT_EQ(m.mode(), Mover::Mode::teleport);
    EXPECT_EQ(MoverTestAccess::task(m), nullptr);
}

TEST_F(MoverTest, SetterFailureOnTheExactPushGoesToTheCaller) {
    auto& m = make();
    phone.fail_at = 0;
    EXPECT_EQ(message_of(m.teleport(1, 2)), "The phone went away.");
    // Mode and position are set before the push, so they stay when it fails. The single report is
    // the one from the stop that comes first.
    EXPECT_EQ(m.mode(), Mover::Mode::teleport);
    EXPECT_EQ(*m.position(), (Coord{1, 2}));
    EXPECT_EQ(snaps.size(), 1u);

    // The count of pushes runs on: the failed teleport was push 0, so the first point of the route
    // is push 1.
    phone.fail_at = 1;
    EXPECT_EQ(message_of(m.start_route({{3, 3}, {3, 4}}, 2)), "The phone went away.");
    EXPECT_EQ(m.mode(), Mover::Mode::route);
    EXPECT_EQ(MoverTestAccess::task(m), nullptr) << "no loop starts after a failed first push";
}

// A stop issued while a start is still sending its first point must not
// let that start's loop run afterwards.
TEST_F(MoverTest, StopDuringASlowStartLeavesNothingRunning) {
    auto& m = make();
    // Makes the first push of the route last long enough for the other three operations to be
    // issued while it is still under way.
    phone.delay = 5ms;
    std::vector<std::string> finished;
    auto track = [&](std::string name) {
        return [&finished, name](std::exception_ptr) { finished.push_back(name); };
    };
    asio::co_spawn(io, m.start_route({{0, 0}, {0, 1}}, 5), track("route"));
    asio::co_spawn(io, m.teleport(2, 2), track("teleport"));
    asio::co_spawn(io, m.start_joystick(3), track("joystick"));
    asio::co_spawn(io, m.stop(), track("stop"));
    pump([&] { return finished.size() == 4; });
    // The order of finishing is the order of issuing: each operation waits for the one before it,
    // although all four were started together. The mode is teleport at the end because a position
    // is known.
    EXPECT_EQ(finished, (std::vector<std::string>{"route", "teleport", "joystick", "stop"}));
    EXPECT_EQ(MoverTestAccess::task(m), nullptr);
    EXPECT_EQ(m.mode(), Mover::Mode::teleport);
    const std::size_t sent = phone.sent.size(), reported = snaps.size();
    idle_for(30ms);
    EXPECT_EQ(phone.sent.size(), sent);
    EXPECT_EQ(snaps.size(), reported);
}

TEST_F(MoverTest, StopWaitsForASetterThatIgnoresCancellation) {
    auto& m = make();
    run(m.start_route({{0, 0}, {0, 1}}, 5));
    // Set after the start, so that the slow and stubborn push is the one of a tick and not the
    // first point.
    phone.delay = 20ms;
    phone.ignore_cancel = true;
    const std::size_t calls = phone.calls;
    pump([&] { return phone.calls > calls; });  // a tick is now inside the setter
    const std::size_t before_stop = snaps.size();
    run(m.stop());
    ASSERT_TRUE(MoverTestAccess::task(m) == nullptr);
    // Two would mean that the tick went on to report after its push came back, over the state that
    // stop() had set.
    EXPECT_EQ(snaps.size(), before_stop + 1) << "the abandoned push must not report";
    EXPECT_EQ(snaps.back()["mode"], "teleport");
    const std::size_t reported = snaps.size();
    // Twice as long as the push takes, so a late report would have arrived.
    idle_for(40ms);
    EXPECT_EQ(snaps.size(), reported);
}

TEST_F(MoverTest, NewStartReplacesTheRunningLoop) {
    auto& m = make();
    run(m.start_route({{0, 0}, {0, 1}}, 5));
    pump([&] { return phone.sent.size() >= 3; });
    // The old route runs along latitude 0 and the new one along latitude 20, so a single push from
    // the replaced loop stands out.
    run(m.start_route({{20, 20}, {20, 21}}, 5));
    const std::size_t from = phone.sent.size();
    pump([&] { return phone.sent.size() >= from + 5; });
    for (std::size_t i = from; i < phone.sent.size(); ++i)
        EXPECT_NEAR(phone.sent[i].lat, 20.0, 0.01) << "the old route still sends";
}

// Points due east of (0, 0), `metres` apart.
std::vector<Coord> east_line(std::size_t count, double metres) {
    std::vector<Coord> line;
    // Each point is measured from the origin and not from its neighbour, so rounding does not add
    // up along the line.
    for (std::size_t i = 0; i < count; ++i)
        line.push_back(destination({0, 0}, 90, metres * static_cast<double>(i)));
    return line;
}

// A wait of W seconds holds the stop for ceil(W) ticks counted from the tick
// that arrives (its rest of the step is dropped): the phone gets the stop
// with fresh jitter each time, and the snapshot counts the seconds down.
TEST_F(MoverTest, WaitsHoldEachStopForItsTicks) {
    struct Case {
        double wait;
        std::vector<std::int64_t> left;  // "left_s" on each tick at the stop
    };
    // The ticks are the wait rounded up: 2.5 is held for three and counts 3, 2, 1, and 0.25 still
    // gets one full tick.
    const Case cases[] = {{3, {3, 2, 1}}, {2.5, {3, 2, 1}}, {1, {1}}, {0.25, {1}}};
    for (const auto& c : cases) {
        phone.sent.clear();
        auto& m = make(2.0);
        const auto stops = east_line(3, 10);  // each tick at 25 m/s reaches the next stop
        run(m.start_route(stops, 25, false, RouteOptions{.wait_s = c.wait}));
        // With a wait chosen the member is present from the start and null while moving; without
        // one it is absent. The loop below has to skip both.
        EXPECT_TRUE(snaps.back()["waiting"].is_null()) << c.wait;
        pump([&] { return m.mode() == Mover::Mode::teleport; });
        std::vector<std::int64_t> left;
        for (std::size_t i = 0; i < snaps.size(); ++i) {
            if (!snaps[i].contains("waiting") || snaps[i]["waiting"].is_null())
                continue;
            EXPECT_EQ(snaps[i]["waiting"]["stop"], 1) << c.wait;
            EXPECT_EQ(snaps[i]["position"], pos(stops[1])) << "held on the stop itself";
            left.push_back(snaps[i]["waiting"]["left_s"]);
        }
        // Had the arriving tick not counted as the first of the wait, a wait of 3 would show four
        // entries.
        EXPECT_EQ(left, c.left) << c.wait;
        // The start, the ticks at the stop, the exact end.
        ASSERT_EQ(phone.sent.size(), c.left.size() + 2) << c.wait;
        for (std::size_t i = 1; i <= c.left.size(); ++i) {
            EXPECT_LE(haversine(phone.sent[i], stops[1]), 2.0 + 1e-9) << c.wait;
            EXPECT_NE(phone.sent[i], stops[1]) << "jittered, like any held tick";
        }
        EXPECT_EQ(phone.sent.back(), stops[2]) << "no wait at the end of a route";
    }
}

TEST_F(MoverTest, ARandomWaitStaysWithinItsRange) {
    auto& m = make();
    const auto stops = east_line(12, 10);
    run(m.start_route(stops, 25, false, RouteOptions{.wait_s = 2, .wait_max_s = 5}));
    pump([&] { return m.mode() == Mover::Mode::teleport; });
    std::map<std::int64_t, std::int64_t> first_left;  // stop -> left_s on arrival
    for (const auto& snap : snaps)
        if (snap.contains("waiting") && !snap["waiting"].is_null())
            first_left.emplace(snap["waiting"]["stop"], snap["waiting"]["left_s"]);
    // Twelve stops less the first and the last.
    ASSERT_EQ(first_left.size(), 10u) << "every stop on the way, not the ends";
    std::set<std::int64_t> seen;
    for (const auto& [stop, left] : first_left) {
        EXPECT_GE(left, 2);
        EXPECT_LE(left, 5);
        seen.insert(left);
    }
    EXPECT_GT(seen.size(), 1u) << "the waits are drawn, not fixed";
}

// There and back: a wait at both ends and at every stop on the way back,
// the stops named in the user's order whichever way the route runs.
TEST_F(MoverTest, LoopingRouteWaitsAtBothEndsAndOnTheWayBack) {
    auto& m = make();
    const auto stops = east_line(3, 10);
    run(m.start_route(stops, 25, true, RouteOptions{.wait_s = 2}));
    pump([&] { return snaps.size() >= 60; });
    std::vector<std::int64_t> order;
    for (const auto& snap : snaps) {
        // The default is null, so a report without the member and one with a null in it are
        // skipped alike.
        const auto w = snap.value("waiting", ordered_json());
        // A wait of 2 s is reported on two ticks; repeats of the same stop are folded into one
        // entry, which leaves the order of the visits.
        if (w.is_object() && (order.empty() || order.back() != w["stop"]))
            order.push_back(w["stop"]);
    }
    order.resize(6);
    // Out over 1 to 2, back over 1 to 0, and out again. Counted along the reversed route instead,
    // the far end would be called 0.
    EXPECT_EQ(order, (std::vector<std::int64_t>{1, 2, 1, 0, 1, 2}));
    EXPECT_EQ(m.mode(), Mover::Mode::route);
}

// A road line has many points; only those where the user's stops lie wait.
TEST_F(MoverTest, OnALineOnlyTheUsersStopsWait) {
    auto& m = make();
    const auto line = east_line(21, 2);
    // `stops` holds indices into the line, so the middle stop is point 10, 20 m along. The
    // snapshot names it by its place among the stops, which is 1.
    run(m.start_route(line, 10, false, RouteOptions{.wait_s = 2, .stops = {0, 10, 20}}));
    pump([&] { return m.mode() == Mover::Mode::teleport; });
    std::size_t waiting = 0;
    for (std::size_t i = 0; i < snaps.size(); ++i) {
        if (!snaps[i].contains("waiting") || snaps[i]["waiting"].is_null())
            continue;
        ++waiting;
        EXPECT_EQ(snaps[i]["waiting"]["stop"], 1);
        // Pairing by index is sound here because nothing has been cleared since make().
        EXPECT_EQ(*states[i].position, line[10]);
    }
    // The wait of 2 s gives two ticks, both at the middle stop. More would mean that ordinary
    // points of the line, or its ends, waited as well.
    EXPECT_EQ(waiting, 2u);
}

TEST_F(MoverTest, PauseAndStopActOnAWaitAsOnAMove) {
    auto& m = make();
    const auto stops = east_line(3, 10);
    run(m.start_route(stops, 25, false, RouteOptions{.wait_s = 5}));
    pump([&] { return states.back().wait_left.has_value(); });
    ASSERT_TRUE(states.back().wait_left);
    m.set_paused(true);
    const double left = *m.wait_left();
    const std::size_t from = phone.sent.size();
    // Four more pushes show that the held point still goes out while the countdown stands still.
    pump([&] { return phone.sent.size() >= from + 4; });
    EXPECT_EQ(*m.wait_left(), left) << "a paused wait does not count down";
    m.set_speed(7);  // as while moving: taken up when the route moves on
    m.set_paused(false);
    pump([&] { return *m.wait_left() < left; });
    EXPECT_LT(*m.wait_left(), left);
    run(m.stop());
    // Stopping drops the rest of the wait but keeps the speed that was set during it.
    EXPECT_EQ(m.wait_left(), std::nullopt);
    EXPECT_TRUE(snaps.back()["waiting"].is_null());
    EXPECT_EQ(snaps.back()["mode"], "teleport");
    EXPECT_EQ(snaps.back()["speed"], 7.0);
}

// Pace variation drifts: within its range, never by more than a small
// step between ticks, and it does move. Each tick's distance stays within
// the per-tick factor around the drifted pace.
TEST_F(MoverTest, PaceDriftsSmoothlyWithinItsBounds) {
    for (const double variation : {0.05, 0.3}) {
        auto& m = make();
        // 100 km, so the route cannot end within the 400 reports looked at, which cover little
        // more than a kilometre at most.
        run(m.start_route(east_line(2, 100000), 2, false,
                          RouteOptions{.pace_variation = variation}));
        pump([&] { return states.size() >= 400; });
        ASSERT_GE(states.size(), 400u);
        double lowest = 2, highest = 0;
        // Entries 0 and 1 are the stop and the start; the first tick is entry 2 and is measured
        // against the start.
        for (std::size_t i = 2; i < states.size(); ++i) {
            const double pace = states[i].pace, before = states[i - 1].pace;
            EXPECT_LE(std::fabs(pace - 1), variation + 1e-12);
            EXPECT_LE(std::fabs(pace - before), PACE_STEP + 1e-12);
            // One tick is one second, so its distance is the speed of 2 m/s times the pace times a
            // factor between 0.9 and 1.1. At a pace of 1.2 that is 2.16 to 2.64 m.
            const double step = states[i].done - states[i - 1].done;
            EXPECT_GE(step, 2 * 0.9 * pace - 1e-9);
            EXPECT_LE(step, 2 * 1.1 * pace + 1e-9);
            lowest = std::min(lowest, pace);
            highest = std::max(highest, pace);
        }
        // Needs a spread of more than 0.05 for the small variation and more than 0.1 for the large
        // one; a pace stuck at 1 has none.
        EXPECT_GT(highest - lowest, std::min(variation, 0.1)) << "the pace must drift";
        EXPECT_EQ(m.snapshot()["pace_variation"], variation);
    }
}

// Options that change nothing leave the route exactly as it plays without
// them: the same draws, the same positions.
TEST_F(MoverTest, NeutralOptionsPlayExactlyLikeNone) {
    const auto line = east_line(30, 3.3);
    auto play = [&](RouteOptions options) {
        // Both runs start from the same state of the shared generator. One extra draw caused by an
        // option would shift all later ones, and the positions would part.
        rng.seed(7);
        auto& m = make(1.5);
        run(m.start_route(line, 4, true, std::move(options)));
        // The line is 29 * 3.3 = 95.7 m, about 24 ticks at 4 m/s, so 40 pushes include a turn at
        // its end.
        pump([&] { return phone.sent.size() >= 40; });
        run(m.stop());
        return std::vector<Coord>(phone.sent.begin(), phone.sent.begin() + 40);
    };
    const auto plain = play({});
    phone.sent.clear();
    // Thirty entries without a value: the times match the points in number, but time no stretch.
    const auto untimed = play(RouteOptions{.times = std::vector<std::optional<double>>(30)});
    EXPECT_EQ(plain, untimed);
}

// A seed replays a run exactly, whatever was drawn before it and however the
// seed was given; another seed, or none, plays another run.
TEST_F(MoverTest, TheSameSeedSendsTheSamePositionsTickByTick) {
    const auto line = east_line(12, 7.5);
    // Waits, pace and jitter all draw random numbers, so a replay has to get each of them right
    // and in the same order.
    const RouteOptions drifting{.wait_s = 1, .wait_max_s = 4, .pace_variation = 0.2};
    constexpr std::size_t TICKS = 80;
    auto take = [&](Mover& m, auto start) {
        phone.sent.clear();
        run(start(m));
        pump([&] { return phone.sent.size() >= TICKS; });
        run(m.stop());
        EXPECT_GE(phone.sent.size(), TICKS);
        // Cut to a fixed length because the loop may have pushed more than that. The smaller of
        // the two keeps the range valid when there were fewer, as EXPECT_GE above does not leave
        // the function.
        return std::vector<Coord>(phone.sent.begin(),
                                  phone.sent.begin() + std::min(TICKS, phone.sent.size()));
    };
    auto route = [&](Mover& m) { return m.start_route(line, 3, true, drifting); };
    auto joystick = [&](Mover& m) { return m.start_joystick(3); };
    auto seeded = [&](std::uint64_t seed) -> Mover& {
        auto& m = make(1.5);
        m.set_seed(seed);
        return m;
    };

    rng.seed(1);
    const auto first = take(make(1.5, 42), route);
    EXPECT_EQ(mover->snapshot()["seed"], 42);
    // The shared generator is seeded differently for the second take, so equal positions can come
    // only from the Mover's own seed.
    rng.seed(2);
    EXPECT_EQ(take(seeded(42), route), first) << "given later, through set_seed";
    // The second start on the same Mover replays the first, so the seed is applied anew at each
    // start and not just once.
    EXPECT_EQ(take(*mover, route), first) << "played again on the same Mover";
    EXPECT_NE(take(seeded(43), route), first);
    // The same shared state as for the first take, but no seed given to the Mover.
    rng.seed(1);
    const auto unseeded = take(make(1.5), route);
    EXPECT_FALSE(mover->snapshot().contains("seed"));
    EXPECT_NE(unseeded, first);

    // A joystick needs a position to start from. Nothing steers, so the pushes that follow differ
    // by their jitter alone.
    run(make(1.5, 42).teleport(40, -3));
    const auto held = take(*mover, joystick);
    EXPECT_EQ(take(*mover, joystick), held) << "steered again on the same Mover";
    run(seeded(42).teleport(40, -3));
    EXPECT_EQ(take(*mover, joystick), held);
    // Guards the comparisons above: a run that sent one and the same point throughout would be
    // equal to any replay of itself.
    EXPECT_NE(held[1], held[2]) << "each tick draws its own jitter";
}

// Each stretch between two timed points plays at the pace of its times
// (times the scale), give or take the per-tick factor; a point without a
// time leaves its stretches at the chosen speed.
TEST_F(MoverTest, TimedStretchesPlayAtTheirOwnPace) {
    using T = std::optional<double>;
    struct Case {
        std::vector<T> times;
        double scale;
        double speeds[2];  // over the first 100 m, then the second
        std::int64_t eta;
    };
    // 100 m in 50 s is 2 m/s and in 10 s it is 10 m/s; a scale of 2 doubles both and halves the 60
    // s. Without the middle time both stretches play at 1.4 m/s: 200 / 1.4 = 142.9, shown as 143.
    // In the last case the first stretch takes 50 s and the second 100 / 1.4 = 71.4 s, which makes
    // 121.
    const Case cases[] = {
        {{0.0, 50.0, 60.0}, 1, {2, 10}, 60},   {{0.0, 50.0, 60.0}, 2, {4, 20}, 30},
        {{0.0, 50.0, 60.0}, 0.5, {1, 5}, 120}, {{1000.0, T{}, 1060.0}, 1, {1.4, 1.4}, 143},
        {{0.0, 50.0, 50.0}, 1, {2, 1.4}, 121},  // no time passes: chosen speed
    };
    const auto line = east_line(3, 100);
    for (const auto& c : cases) {
        auto& m = make();
        run(m.start_route(line, 1.4, false, RouteOptions{.times = c.times, .time_scale = c.scale}));
        EXPECT_EQ(snaps.back()["eta_s"], c.eta) << c.scale;
        EXPECT_EQ(snaps.back()["time_scale"], c.scale);
        EXPECT_EQ(snaps.back()["chosen_speed"], 1.4) << "the setting stays in view";
        pump([&] { return m.mode() == Mover::Mode::teleport; });
        std::size_t checked[2] = {0, 0};
        // The first two reports are the stop and the start, the last two the arrival and the
        // change to teleport. None of them is a full tick at one pace.
        for (std::size_t i = 2; i + 2 < states.size(); ++i) {
            const auto seg = states[i].segment;
            if (seg > 1)
                continue;
            // What every client reads as the speed is the pace played there.
            EXPECT_NEAR(snaps[i]["speed"].get<double>(), c.speeds[seg], 1e-9)
                << c.scale << " segment " << seg;
            if (seg != states[i - 1].segment)
                continue;  // a tick that crossed a point mixes two paces
            // The bounds are the pace of the stretch with the per-tick factor: at 2 m/s a tick
            // covers 1.8 to 2.2 m.
            const double step = states[i].done - states[i - 1].done;
            EXPECT_GE(step, c.speeds[seg] * 0.9 - 1e-9) << c.scale << " segment " << seg;
            EXPECT_LE(step, c.speeds[seg] * 1.1 + 1e-9) << c.scale << " segment " << seg;
            ++checked[seg];
        }
        EXPECT_EQ(snaps.back()["speed"], 1.4) << "a route that ended moves at nothing recorded";
        EXPECT_GT(checked[0], 0u);
    }
}

TEST_F(MoverTest, SharpTurnsSlowTheRouteOnlyWhenAsked) {
    // 100 m east, then 100 m north: a right angle.
    const Coord corner = destination({0, 0}, 90, 100);
    const std::vector<Coord> line{{0, 0}, corner, destination(corner, 0, 100)};
    for (const bool slow : {false, true}) {
        auto& m = make();
        run(m.start_route(line, 5, false, RouteOptions{.slow_turns = slow}));
        pump([&] { return m.mode() == Mover::Mode::teleport; });
        double slowest = 100;
        for (std::size_t i = 2; i + 2 < states.size(); ++i) {
            const double step = states[i].done - states[i - 1].done;
            const double from_corner = std::fabs(states[i - 1].done - 100);
            // Measured from where the step began. A step is at most 5 * 1.1 = 5.5 m, so the 6 m on
            // top of the zone make sure that it cannot reach into it.
            if (from_corner > TURN_ZONE_M + 6) {
                EXPECT_GE(step, 5 * 0.9 - 1e-9) << "full speed away from the turn";
                EXPECT_LE(step, 5 * 1.1 + 1e-9);
            }
            slowest = std::min(slowest, step);
        }
        if (slow) {
            // The per-tick factor alone gives no step below 4.5 m. The limit here is 3.15 m, so a
            // shorter one has to come from the turn.
            EXPECT_LT(slowest, 5 * 0.9 * 0.7) << "slower at the turn";
        } else {
            EXPECT_GE(slowest, 5 * 0.9 - 1e-9);
        }
        EXPECT_EQ(m.snapshot().contains("slow_turns"), slow);
    }
}

TEST_F(MoverTest, OptionsShowInTheSnapshotOnlyWhenUsed) {
    auto& m = make(1.5);
    const auto line = east_line(3, 10);
    auto keys_after_eta = [&] {
        std::vector<std::string> keys;
        bool after = false;
        const ordered_json snap = m.snapshot();
        for (const auto& [k, v] : snap.items()) {
            if (after)
                keys.push_back(k);
            // Set after the check, so that eta_s itself is not collected.
            after = after || k == "eta_s";
        }
        return keys;
    };
    run(m.start_route(line, 5));
    // With no option used the snapshot ends at eta_s, as it does for a fresh Mover.
    EXPECT_TRUE(keys_after_eta().empty());
    run(m.start_route(line, 5, false,
                      RouteOptions{.wait_s = 4,
                                   .pace_variation = 0.1,
                                   .slow_turns = true,
                                   .times = {0.0, 2.0, 4.0},
                                   .time_scale = 2}));
    EXPECT_EQ(keys_after_eta(), (std::vector<std::string>{"waiting", "pace_variation", "slow_turns",
                                                          "time_scale", "chosen_speed"}));
    // Waits for the countdown so that the text is compared with an object under "waiting"; just
    // after the start it would be null.
    pump([&] { return m.wait_left().has_value(); });
    std::string text;
    m.write_snapshot(text);
    EXPECT_EQ(text, wandrel::write_json(m.snapshot())) << "the text says what the tree says";
    EXPECT_NE(text.find(R"("waiting":{"stop":1,"left_s":4})"), std::string::npos) << text;
}

TEST(RouteLine, StopsAreFoundInOrderAlongTheLine) {
    // Out 10 points and back: the third stop is the start again, found at
    // the end of the line rather than at its start.
    std::vector<Coord> line = east_line(11, 5);
    // Runs from 9 down to 0, so the turning point is there once. The line has 21 points, and point
    // i lies on the same spot as point 20 - i.
    for (std::size_t i = 10; i-- > 0;)
        line.push_back(line[i]);
    struct Case {
        std::vector<Coord> stops;
        bool pin;
        std::vector<std::size_t> at;
    };
    const Coord off_start{0.00003, -0.00002};
    // Each stop is looked for after the one before it: line[2] lies at 2 and at 18, and after a
    // stop at 6 it has to be 18. With the flag set, a first and last stop some 4 m off the line
    // are tied to its two ends, 0 and 20. No stops give no indices.
    const Case cases[] = {
        {{line[0], line[10], line[0]}, false, {0, 10, 20}},
        {{line[3], line[7]}, false, {3, 7}},
        {{off_start, line[4], off_start}, true, {0, 4, 20}},
        {{line[6], line[2]}, false, {6, 18}},
        {{}, true, {}},
    };
    for (const auto& c : cases)
        EXPECT_EQ(stops_on_line(line, c.stops, c.pin), c.at);
}

TEST(RouteLine, StopTimesSpreadOverTheLineByDistance) {
    using T = std::optional<double>;
    const auto line = east_line(5, 10);
    struct Case {
        std::vector<std::size_t> at;
        std::vector<T> times;
        std::vector<T> spread;
    };
    // In the first case 40 s over 40 m give 10 s for each 10 m. A stop without a time leaves the
    // stretches on both its sides untimed, so in the second only the two ends keep theirs. In the
    // third only the last stretch lacks a time, and the first two points keep theirs.
    const Case cases[] = {
        {{0, 4}, {T{100}, T{140}}, {T{100}, T{110}, T{120}, T{130}, T{140}}},
        {{0, 2, 4}, {T{0}, T{}, T{8}}, {T{0}, T{}, T{}, T{}, T{8}}},
        {{0, 1, 4}, {T{0}, T{10}, T{}}, {T{0}, T{10}, T{}, T{}, T{}}},
    };
    for (const auto& c : cases) {
        const auto spread = spread_times(line, c.at, c.times);
        // Fatal on purpose, as the loop indexes both lists with the same counter; the same holds
        // for the presence check before the values are read.
        ASSERT_EQ(spread.size(), c.spread.size());
        for (std::size_t i = 0; i < spread.size(); ++i) {
            ASSERT_EQ(spread[i].has_value(), c.spread[i].has_value()) << i;
            if (spread[i]) {
                EXPECT_NEAR(*spread[i], *c.spread[i], 1e-9) << i;
            }
        }
    }
}

}  // namespace
