// Measures the local server against its targets and prints one table.
// The server runs in a child process of its own; wrk loads it from another.
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <regex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/websocket.hpp>

#include "backend/motion/mover.hpp"
#include "backend/server/app.hpp"
#include "backend/server/app_options.hpp"
#include "backend/server/outside/road_routes.hpp"
#include "backend/server/shared/records.hpp"
#include "bench/bench_support.hpp"

namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
namespace fs = std::filesystem;
using tcp = asio::ip::tcp;
using Clock = std::chrono::steady_clock;
using namespace wandrel::bench;

constexpr int ROUTE_POINTS = 20000;
constexpr int CLIENTS = 200;
// The longest route the state carries in one piece, and the clients that
// read that state back to back meanwhile.
constexpr int LONG_ROUTE_POINTS = 50000;
constexpr int STATE_READERS = 2;

Report report;

void record(std::string what, double value, const char* unit, const char* target, bool met) {
    report.record(std::move(what), value, unit, target, met);
}

struct WrkResult {
    double requests_per_s = 0, p99_ms = 0;
};

WrkResult run_wrk(unsigned short port, int seconds, const std::string& path = "/api/state") {
    const std::string cmd = "wrk -t1 -c32 -d" + std::to_string(seconds) +
                            "s --latency http://127.0.0.1:" + std::to_string(port) + path + " 2>&1";
    std::string out;
    if (FILE* p = ::popen(cmd.c_str(), "r")) {
        char buf[512];
        while (std::fgets(buf, sizeof buf, p))
            out += buf;
        ::pclose(p);
    }
    WrkResult r;
    std::smatch m;
    if (std::regex_search(out, m, std::regex(R"(Requests/sec:\s+([\d.]+))")))
        r.requests_per_s = std::stod(m[1]);
    if (std::regex_search(out, m, std::regex(R"(99%\s+([\d.]+)(us|ms|s))"))) {
        const double v = std::stod(m[1]);
        r.p99_ms = m[2] == "us" ? v / 1000 : m[2] == "s" ? v * 1000 : v;
    }
    return r;
}

pid_t spawn_server(unsigned short port) {
    return spawn({WANDREL_SERVER_EXE, "--demo", "--no-browser", "--port", std::to_string(port)});
}

void bench_startup() {
    std::vector<double> times;
    for (int i = 0; i < 15; ++i) {
        const unsigned short port = free_port();
        const auto start = Clock::now();
        const pid_t pid = spawn_server(port);
        while (!state_ok(port))
            std::this_thread::sleep_for(std::chrono::microseconds(200));
        times.push_back(std::chrono::duration<double, std::milli>(Clock::now() - start).count());
        end_child(pid);
    }
    const double m = median(times);
    record("start-up to first 200 from /api/state (median)", m, "ms", "<= 15 ms", m <= 15);

    // What loading the program alone costs on this machine now.
    std::vector<double> help;
    for (int i = 0; i < 15; ++i) {
        const auto start = Clock::now();
        ::waitpid(spawn({WANDREL_SERVER_EXE, "--help"}), nullptr, 0);
        help.push_back(std::chrono::duration<double, std::milli>(Clock::now() - start).count());
    }
    record("wandrel-server --help (median)", median(help), "ms", "(for reference)", true);
}

// The program itself, not a fork of this one, which would count our pages.
void bench_idle_memory() {
    const unsigned short port = free_port();
    const pid_t pid = spawn_server(port);
    wait_up(port);
    std::this_thread::sleep_for(std::chrono::seconds(1));
    const double rss = rss_mb(pid);
    record("resident size, idle", rss, "MB", "<= 8 MB", rss <= 8);
    end_child(pid);
}

// Both servers run side by side and wrk loads them in turn, alike, so that
// whatever else the machine does falls on both; the median round counts.
void bench_state_against_reference() {
    const unsigned short port = free_port();
    unsigned short reference_port = free_port();
    while (reference_port == port)
        reference_port = free_port();
    const pid_t pid = spawn_server(port);
    const pid_t reference = spawn({REFERENCE_SERVER_EXE, std::to_string(reference_port)});
    wait_up(port);
    wait_up(reference_port);
    std::vector<double> ours, theirs, ratios, p99;
    for (int round = 0; round < 4; ++round) {
        WrkResult r, base;
        if (round % 2 == 0) {
            base = run_wrk(reference_port, 3);
            r = run_wrk(port, 3);
        } else {
            r = run_wrk(port, 3);
            base = run_wrk(reference_port, 3);
        }
        ours.push_back(r.requests_per_s);
        theirs.push_back(base.requests_per_s);
        p99.push_back(r.p99_ms);
        ratios.push_back(base.requests_per_s > 0 ? r.requests_per_s / base.requests_per_s : 0);
    }
    end_child(pid);
    end_child(reference);
    const double rate = median(ours), ratio = median(ratios), late = median(p99);
    record("GET /api/state, keep-alive, 32 connections", rate, "req/s", ">= 40000 req/s",
           rate >= 40000);
    record("bare Beast server, same answer and load", median(theirs), "req/s", "(for reference)",
           true);
    record("GET /api/state against the bare server", ratio, "x", ">= 0.90", ratio >= 0.90);
    record("GET /api/state p99 latency", late, "ms", "< 2 ms", late < 2);
}

void bench_serialise() {
    asio::io_context io;
    // The loop's first tick never comes: the route stays as it started.
    wandrel::motion::Mover mover(
        io.get_executor(), [](double, double) -> asio::awaitable<void> { co_return; },
        [](const wandrel::motion::Mover&) {},
        wandrel::motion::MoverOptions{.tick_sleep = std::chrono::hours(24)});
    bool started = false;
    asio::co_spawn(io, mover.start_route(long_route(ROUTE_POINTS), 1.4),
                   [&](std::exception_ptr) { started = true; });
    while (!started && io.run_one() > 0) {
    }
    std::size_t bytes = 0;
    const auto start = Clock::now();
    int rounds = 0;
    for (; Clock::now() - start < std::chrono::seconds(2); ++rounds) {
        std::string out;
        mover.write_snapshot(out);
        bytes += out.size();
    }
    const double secs = std::chrono::duration<double>(Clock::now() - start).count();
    record("state text with a 20,000-point route", bytes / secs / 1e6, "MB/s", ">= 300 MB/s",
           bytes / secs / 1e6 >= 300);
}

// What the loop does for a road route preview at the limit: read the route
// service's answer and write the line back out.
void bench_road_preview() {
    constexpr std::size_t n = wandrel::server::MAX_ROAD_LINE_POINTS;
    std::string answer = R"({"code":"Ok","routes":[{"geometry":{"coordinates":[)";
    char buf[64];
    for (std::size_t i = 0; i < n; ++i) {
        std::snprintf(buf, sizeof buf, "%s[%.6f,%.6f]", i ? "," : "", 2.3522 + i * 1.3e-5,
                      48.8566 - i * 1.1e-5);
        answer += buf;
    }
    answer += R"(],"type":"LineString"},"distance":1,"duration":1}]})";
    std::vector<double> times;
    for (int round = 0; round < 15; ++round) {
        const auto start = Clock::now();
        const auto line = wandrel::server::read_road_line(answer);
        std::string out = R"({"ok":true,"points":)";
        wandrel::server::append_points_json(out, line);
        out += '}';
        times.push_back(std::chrono::duration<double, std::milli>(Clock::now() - start).count());
    }
    const double m = median(times);
    record("road route preview, 100,000-point line (median)", m, "ms", "<= 50 ms", m <= 50);
    record("road route preview, 100,000-point line (worst)",
           *std::max_element(times.begin(), times.end()), "ms", "(for reference)", true);
}

// 200 clients read every state message; one of them times the ticks while
// wrk loads the server too.
void bench_fan_out(int seconds) {
    const unsigned short port = free_port();
    const pid_t pid = fork_server(port, ROUTE_POINTS);
    wait_up(port);

    asio::io_context io;
    std::vector<std::unique_ptr<beast::websocket::stream<tcp::socket>>> clients;
    std::vector<double> arrivals;
    for (int i = 0; i < CLIENTS; ++i) {
        auto ws = std::make_unique<beast::websocket::stream<tcp::socket>>(io);
        ws->next_layer().connect({asio::ip::make_address("127.0.0.1"), port});
        ws->handshake("127.0.0.1:" + std::to_string(port), "/ws");
        ws->read_message_max(64 * 1024 * 1024);
        clients.push_back(std::move(ws));
    }
    bool running = true;
    for (int i = 0; i < CLIENTS; ++i) {
        asio::co_spawn(
            io,
            [&, i]() -> asio::awaitable<void> {
                beast::flat_buffer buffer;
                while (running) {
                    boost::system::error_code ec;
                    co_await clients[i]->async_read(buffer,
                                                    asio::redirect_error(asio::use_awaitable, ec));
                    if (ec)
                        co_return;
                    if (i == 0)
                        arrivals.push_back(std::chrono::duration<double, std::milli>(
                                               Clock::now().time_since_epoch())
                                               .count());
                    buffer.consume(buffer.size());
                }
            },
            asio::detached);
    }
    std::thread readers([&] { io.run(); });
    const double rss_start = (std::this_thread::sleep_for(std::chrono::seconds(3)), rss_mb(pid));
    const WrkResult load = run_wrk(port, seconds);
    const double rss_end = rss_mb(pid);
    running = false;
    end_child(pid);
    readers.join();

    const std::vector<double> deviation = tick_deviations(arrivals, 3);
    const double p99 = percentile(deviation, 0.99);
    record("tick period deviation, 200 clients + wrk (p99)", p99, "ms", "< 10 ms", p99 < 10);
    record("tick period deviation, 200 clients + wrk (median)", percentile(deviation, 0.5), "ms",
           "(for reference)", true);
    record("resident size, 200 clients, 20,000-point route", rss_end, "MB", "< 80 MB",
           rss_end < 80);
    record("resident size growth over " + std::to_string(seconds) + " s", rss_end - rss_start, "MB",
           "flat (< 2 MB)", rss_end - rss_start < 2);
    record("GET /api/state under broadcast load", load.requests_per_s, "req/s", "(for reference)",
           true);
}

// Every answer carries the whole route: the ticks must not wait behind
// the writing of them.
void bench_ticks_under_state_reads(int seconds) {
    const unsigned short port = free_port();
    const pid_t pid = fork_server(port, LONG_ROUTE_POINTS);
    wait_up(port);
    std::atomic<bool> running = true;
    std::atomic<long> gets = 0;
    std::vector<double> arrivals;
    std::thread ticks([&] { arrivals = time_ticks(port, running); });
    std::vector<std::thread> readers;
    for (int i = 0; i < STATE_READERS; ++i)
        readers.emplace_back([&] {
            HttpConnection http(port);
            std::string answer;
            while (running)
                gets += http.request("GET", "/api/state", "", &answer) == 200;
        });
    std::this_thread::sleep_for(std::chrono::seconds(seconds));
    running = false;
    for (auto& t : readers)
        t.join();
    end_child(pid);
    ticks.join();

    const std::vector<double> deviation = tick_deviations(arrivals, 2);
    const double p99 = percentile(deviation, 0.99);
    record("tick period deviation, 50,000 points + GETs (p50)", percentile(deviation, 0.5), "ms",
           "(for reference)", true);
    record("tick period deviation, 50,000 points + GETs (p99)", p99, "ms", "<= 50 ms",
           p99 <= 50 && deviation.size() > 10);
    record("longest tick interval, 50,000 points + GETs", longest_interval(arrivals, 2), "ms",
           "(for reference)", true);
    record("GET /api/state with the 50,000-point route", static_cast<double>(gets) / seconds,
           "req/s", "(for reference)", true);
}

}  // namespace

int main() {
    const char* soak = std::getenv("WANDREL_BENCH_SECONDS");
    const int seconds = soak ? std::atoi(soak) : 20;
    const fs::path data =
        fs::temp_directory_path() / ("wandrel-bench-" + std::to_string(::getpid()));
    ::setenv("XDG_DATA_HOME", data.c_str(), 1);
    ::signal(SIGPIPE, SIG_IGN);

    bench_startup();
    bench_idle_memory();
    bench_state_against_reference();
    bench_serialise();
    bench_road_preview();
    bench_fan_out(seconds);
    bench_ticks_under_state_reads(seconds);
    fs::remove_all(data);

    report.print("server benchmark");
    return 0;
}
