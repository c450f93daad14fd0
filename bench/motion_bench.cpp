#include <benchmark/benchmark.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <nlohmann/json.hpp>

#include "backend/common/number_text.hpp"
#include "backend/motion/mover.hpp"

namespace {

using namespace wandrel::motion;

void BM_Haversine(benchmark::State& state) {
    Coord a{51.5, -0.12}, b{51.51, -0.13};
    for (auto _ : state) {
        benchmark::DoNotOptimize(haversine(a, b));
        a.lat += 1e-9;
    }
}
BENCHMARK(BM_Haversine);

void BM_Jitter(benchmark::State& state) {
    Rng rng(1);
    const Coord p{51.5, -0.12};
    for (auto _ : state)
        benchmark::DoNotOptimize(jitter(p, 1.2, rng));
}
BENCHMARK(BM_Jitter);

// Every broadcast carries the whole route, so building and writing the
// snapshot of a long road route is on the path of every tick.
void BM_SnapshotOfLongRoute(benchmark::State& state) {
    boost::asio::io_context io;
    // The loop's first tick never comes: the route stays as it started.
    Mover mover(
        io.get_executor(), [](double, double) -> boost::asio::awaitable<void> { co_return; },
        [](const Mover&) {}, MoverOptions{.tick_sleep = std::chrono::hours(24)});
    std::vector<Coord> points;
    for (int i = 0; i < state.range(0); ++i)
        points.push_back({51.5 + i * 1e-5, -0.12});
    bool started = false;
    boost::asio::co_spawn(io, mover.start_route(std::move(points), 1.4),
                          [&](std::exception_ptr) { started = true; });
    while (!started && io.run_one() > 0) {
    }
    std::size_t bytes = 0;
    for (auto _ : state) {
        std::string text;
        mover.write_snapshot(text);
        bytes += text.size();
        benchmark::DoNotOptimize(text.data());
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(bytes));
}
BENCHMARK(BM_SnapshotOfLongRoute)->Arg(100)->Arg(20000);

// Writing a route's text afresh, as on the tick that starts or turns it.
void BM_RouteTextAfresh(benchmark::State& state) {
    std::vector<Coord> route;
    for (int i = 0; i < 20000; ++i)
        route.push_back({51.5 + i * 1.234567e-5, -0.12 - i * 3.3e-6});
    std::size_t bytes = 0;
    for (auto _ : state) {
        std::string out;
        for (const Coord& c : route) {
            wandrel::append_shortest(out, c.lat);
            wandrel::append_shortest(out, c.lon);
        }
        bytes += out.size();
        benchmark::DoNotOptimize(out.data());
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(bytes));
}
BENCHMARK(BM_RouteTextAfresh);

// One tick of a playing route, sleep left out: the step along the line, the
// push and the report (whose snapshot carries the whole line). The first
// argument plays it plain (0) or with every option on (1: waits at stops,
// pace variation, slow turns, a timed track); the second is the line's points.
void BM_RouteTick(benchmark::State& state) {
    boost::asio::io_context io;
    std::size_t pushes = 0;
    Mover mover(
        io.get_executor(),
        [&pushes](double, double) -> boost::asio::awaitable<void> {
            ++pushes;
            co_return;
        },
        [](const Mover&) {}, MoverOptions{.tick_sleep = {}});
    // A zigzag line of points about 7 m apart, played there and back.
    std::vector<Coord> line;
    for (int i = 0; i < state.range(1); ++i)
        line.push_back({51.5 + i * 5e-5, -0.12 + (i % 40 < 20 ? i % 20 : 20 - i % 20) * 5e-5});
    RouteOptions options;
    if (state.range(0) == 1) {
        options.wait_s = 1;
        options.wait_max_s = 3;
        options.pace_variation = 0.3;
        options.slow_turns = true;
        for (std::size_t i = 0; i < line.size(); i += 100)
            options.stops.push_back(i);
        for (std::size_t i = 0; i < line.size(); ++i)
            options.times.push_back(i % 500 == 250 ? std::nullopt
                                                   : std::optional(static_cast<double>(i) * 3));
    }
    bool started = false;
    boost::asio::co_spawn(io, mover.start_route(line, 5, true, std::move(options)),
                          [&](std::exception_ptr) { started = true; });
    while (!started && io.run_one() > 0) {
    }
    for (auto _ : state) {
        const std::size_t before = pushes;
        while (pushes == before && io.run_one() > 0) {
        }
    }
    state.counters["segment"] = static_cast<double>(mover.segment());
}
BENCHMARK(BM_RouteTick)->Args({0, 200})->Args({1, 200})->Args({0, 2000})->Args({1, 2000});

}  // namespace
