// Ten phones moving at once, watched by twenty live clients: the ticks keep
// their beat and every beat is one state message. Then one phone before
// iOS 17 (the fake usbmuxd's) on a route: its ticks keep their beat too.
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/websocket.hpp>

#include "backend/common/number_text.hpp"
#include "bench/bench_support.hpp"
#include "tests/device/fake_usbmuxd.hpp"

namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace fs = std::filesystem;
using namespace wandrel::bench;

constexpr int PHONES = 10;
constexpr int CLIENTS = 20;
constexpr std::size_t ROUTE_POINTS = 1000;
// Several phones tick on a shared beat of exactly one tick.
constexpr double BEAT_MS = 1000;

std::string udid_of(int phone) {
    return phone == 0 ? "demo" : "demo-" + std::to_string(phone + 1);
}

std::string route_body(const std::string& udid) {
    std::string body = R"({"points":[)";
    const auto points = long_route(ROUTE_POINTS);
    for (std::size_t i = 0; i < points.size(); ++i) {
        if (i)
            body += ',';
        body += R"({"lat":)" + wandrel::shortest_text(points[i].lat) + R"(,"lon":)" +
                wandrel::shortest_text(points[i].lon) + "}";
    }
    return body + R"(],"speed":1.4,"loop":true,"udid":")" + udid + "\"}";
}

// A live client that reads and throws away what it is sent.
void read_and_drop(unsigned short port, const std::atomic<bool>& running) {
    asio::io_context io;
    beast::websocket::stream<asio::ip::tcp::socket> ws(io);
    ws.next_layer().connect({asio::ip::make_address("127.0.0.1"), port});
    ws.handshake("127.0.0.1:" + std::to_string(port), "/ws");
    beast::flat_buffer buffer;
    while (running) {
        boost::system::error_code ec;
        ws.read(buffer, ec);
        if (ec)
            return;
        buffer.consume(buffer.size());
    }
}

// The first beats come while the routes start.
constexpr std::size_t SETTLING = 3;

// When the state messages came for `seconds`; then the server is ended.
std::vector<double> ticks_for(unsigned short port, int seconds, pid_t server) {
    std::atomic<bool> running{true};
    std::vector<double> arrivals;
    std::thread timed([&] { arrivals = time_ticks(port, running); });
    std::this_thread::sleep_for(std::chrono::seconds(seconds));
    running = false;
    end_child(server);
    timed.join();
    return arrivals;
}

// How far each beat after the settling ones is off BEAT_MS.
std::vector<double> beat_deviations(const std::vector<double>& arrivals) {
    std::vector<double> deviation;
    for (std::size_t i = SETTLING + 1; i < arrivals.size(); ++i)
        deviation.push_back(std::abs(arrivals[i] - arrivals[i - 1] - BEAT_MS));
    return deviation;
}

// One legacy phone on a route at a position a second, through the real
// library and the fake usbmuxd: how far each tick is off the second, and
// how many services the phone was asked to start for each.
void legacy_phone(Report& report, int seconds) {
    wandrel::testing::FakeUsbmuxd usbmuxd;
    usbmuxd.set_phones({{.serial = "LEGACY", .ios = "16.7.2", .image_mounted = true}});
    ::setenv("USBMUXD_SOCKET_ADDRESS", usbmuxd.address().c_str(), 1);
    const unsigned short port = free_port();
    const pid_t server =
        spawn({WANDREL_SERVER_EXE, "--no-browser", "--port", std::to_string(port)});
    wait_up(port);
    std::printf("a legacy phone on a %zu-point route, %d s...\n", ROUTE_POINTS, seconds);
    {
        HttpConnection http(port);
        http.request("POST", "/api/connect", R"({"udid":"LEGACY"})");
        http.request("POST", "/api/route", route_body("LEGACY"));
    }
    const std::vector<double> arrivals = ticks_for(port, seconds, server);
    const std::vector<double> deviation = beat_deviations(arrivals);
    const double p99 = deviation.empty() ? 1e9 : percentile(deviation, 0.99);
    report.record("tick period deviation, a legacy phone (p50)",
                  deviation.empty() ? 1e9 : percentile(deviation, 0.5), "ms", "(for reference)",
                  true);
    report.record("tick period deviation, a legacy phone (p99)", p99, "ms", "<= 20 ms", p99 <= 20);
    const std::vector<std::string> journal = usbmuxd.journal();
    const auto starts = std::count(journal.begin(), journal.end(), "lockdown StartService");
    const double per_position =
        arrivals.empty() ? 0 : static_cast<double>(starts) / static_cast<double>(arrivals.size());
    report.record("services started per tick, a legacy phone", per_position, "", "(for reference)",
                  true);
}

}  // namespace

int main() {
    int seconds = 30;
    if (const char* set = std::getenv("WANDREL_BENCH_SECONDS"); set && std::atoi(set) > 0)
        seconds = std::min(std::atoi(set), 60);
    const fs::path data =
        fs::temp_directory_path() / ("wandrel-phones-" + std::to_string(::getpid()));
    fs::create_directories(data);
    ::setenv("XDG_DATA_HOME", data.c_str(), 1);

    const unsigned short port = free_port();
    const pid_t server = spawn({WANDREL_SERVER_EXE, "--demo-phones", std::to_string(PHONES),
                                "--no-browser", "--port", std::to_string(port)});
    wait_up(port);
    std::printf("%d phones on %zu-point routes, %d live clients, %d s...\n", PHONES, ROUTE_POINTS,
                CLIENTS, seconds);
    {
        HttpConnection http(port);
        for (int phone = 1; phone < PHONES; ++phone)
            http.request("POST", "/api/connect", R"({"udid":")" + udid_of(phone) + "\"}");
        for (int phone = 0; phone < PHONES; ++phone)
            http.request("POST", "/api/route", route_body(udid_of(phone)));
    }

    std::atomic<bool> running{true};
    std::vector<std::thread> others;
    for (int i = 1; i < CLIENTS; ++i)
        others.emplace_back([&] { read_and_drop(port, running); });
    const std::vector<double> arrivals = ticks_for(port, seconds, server);
    running = false;
    for (auto& t : others)
        t.join();

    const std::vector<double> deviation = beat_deviations(arrivals);
    const double span_s =
        arrivals.size() > SETTLING + 1 ? (arrivals.back() - arrivals[SETTLING]) / 1000.0 : 0.0;
    const double per_beat =
        span_s > 0 ? static_cast<double>(arrivals.size() - SETTLING - 1) / std::round(span_s) : 0;
    const double p99 = deviation.empty() ? 1e9 : percentile(deviation, 0.99);

    Report report;
    report.record("tick period deviation, 10 phones + 20 clients (p50)",
                  deviation.empty() ? 1e9 : percentile(deviation, 0.5), "ms", "(for reference)",
                  true);
    report.record("tick period deviation, 10 phones + 20 clients (p99)", p99, "ms", "<= 20 ms",
                  p99 <= 20);
    report.record("state messages per tick, 10 phones moving", per_beat, "", "1",
                  std::abs(per_beat - 1.0) < 0.05);
    legacy_phone(report, std::min(seconds, 20));
    fs::remove_all(data);
    return report.print("Wandrel with ten phones") ? 0 : 1;
}
