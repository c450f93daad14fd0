#include <benchmark/benchmark.h>

#include <boost/asio/io_context.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <nlohmann/json.hpp>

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
    Mover mover(
        io.get_executor(), [](double, double) -> boost::asio::awaitable<void> { co_return; },
        [](const nlohmann::ordered_json&) {});
    for (int i = 0; i < state.range(0); ++i)
        mover.route.push_back({51.5 + i * 1e-5, -0.12});
    mover.mode = "route";
    for (auto _ : state)
        benchmark::DoNotOptimize(mover.snapshot().dump());
    state.SetItemsProcessed(state.iterations() * state.range(0));
}
BENCHMARK(BM_SnapshotOfLongRoute)->Arg(100)->Arg(5000);

}  // namespace
