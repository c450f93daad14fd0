// A few minutes of the load a hostile or unlucky world puts on the server,
// with the figures that matter printed beside their targets:
//   - the tick period while favourites are saved as fast as they come and
//     GET /api/state is read, with a long route playing;
//   - kill -9 during saves, again and again: nothing acknowledged is lost and
//     the store always reads back;
//   - clients that ask for the state and never read, and requests built to
//     hurt: the server keeps answering within its memory budget.
// WANDREL_SOAK_SECONDS sets the length of the timed phases (60 by default),
// WANDREL_SOAK_KILLS the number of kills (100).
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <random>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio/connect.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/websocket.hpp>
#include <nlohmann/json.hpp>

#include "bench/bench_support.hpp"
#include "tests/support/raw_sockets.hpp"

namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace fs = std::filesystem;
using tcp = asio::ip::tcp;
using Clock = std::chrono::steady_clock;
using namespace wandrel::bench;

constexpr std::size_t ROUTE_POINTS = 50000;
// Every client behaviour together may take no more than this.
constexpr double MEMORY_BUDGET_MB = 64;

Report report;

using WebSocket = beast::websocket::stream<tcp::socket>;

std::unique_ptr<WebSocket> open_ws(asio::io_context& io, unsigned short port) {
    auto ws = std::make_unique<WebSocket>(io);
    ws->next_layer().connect({asio::ip::make_address("127.0.0.1"), port});
    ws->handshake("127.0.0.1:" + std::to_string(port), "/ws");
    ws->read_message_max(256 * 1024 * 1024);
    return ws;
}

void phase_ticks_under_saves(int seconds) {
    const unsigned short port = free_port();
    const pid_t pid = fork_server(port, ROUTE_POINTS);
    wait_up(port);
    std::atomic<bool> running = true;
    std::atomic<long> saves = 0, gets = 0, failures = 0;
    std::vector<double> arrivals;
    std::thread ticks([&] { arrivals = time_ticks(port, running); });
    std::vector<std::thread> load;
    for (int writer = 0; writer < 2; ++writer)
        load.emplace_back([&, writer] {
            HttpConnection http(port);
            for (long i = 0; running; ++i) {
                // 400 names in turn: every add is a save, and the list stays
                // within its limit.
                const std::string body = R"({"lat":48.1,"lon":11.5,"label":"soak )" +
                                         std::to_string(writer) + "-" + std::to_string(i % 200) +
                                         R"("})";
                (http.request("POST", "/api/favourites", body) == 200 ? saves : failures)++;
            }
        });
    load.emplace_back([&] {
        HttpConnection http(port);
        std::string answer;
        while (running)
            (http.request("GET", "/api/state", "", &answer) == 200 ? gets : failures)++;
    });
    std::this_thread::sleep_for(std::chrono::seconds(seconds));
    running = false;
    for (auto& t : load)
        t.join();
    end_child(pid);
    ticks.join();

    const std::vector<double> deviation = tick_deviations(arrivals, 2);
    const double p99 = percentile(deviation, 0.99);
    report.record("saves acknowledged per second", static_cast<double>(saves) / seconds, "/s",
                  "(for reference)", true);
    report.record("GET /api/state with the long route, per second",
                  static_cast<double>(gets) / seconds, "/s", "(for reference)", true);
    report.record("tick period deviation under saves + GETs (p50)", percentile(deviation, 0.5),
                  "ms", "(for reference)", true);
    report.record("tick period deviation under saves + GETs (p99)", p99, "ms", "<= 20 ms",
                  p99 <= 20 && deviation.size() > 10);
    report.record("requests that failed under the save load", static_cast<double>(failures), "",
                  "0", failures == 0);
}

// Favourites with names never used before, added one after another until
// the server goes; the names it acknowledged.
std::vector<std::string> add_until_killed(unsigned short port, int cycle) {
    HttpConnection http(port);
    std::vector<std::string> acknowledged;
    for (int i = 0;; ++i) {
        const std::string label = "kill " + std::to_string(cycle) + "-" + std::to_string(i);
        const std::string body = R"({"lat":1.5,"lon":2.5,"label":")" + label + R"("})";
        if (http.request("POST", "/api/favourites", body) != 200)
            return acknowledged;
        acknowledged.push_back(label);
    }
}

void phase_kills(int kills) {
    const fs::path data = getenv("XDG_DATA_HOME");
    std::mt19937 rng(20261216);
    std::uniform_int_distribution<int> wait_ms(20, 300);
    long acknowledged = 0, lost = 0, unreadable = 0, not_up = 0;
    for (int cycle = 0; cycle < kills; ++cycle) {
        const unsigned short port = free_port();
        const pid_t pid =
            spawn({WANDREL_SERVER_EXE, "--demo", "--no-browser", "--port", std::to_string(port)});
        wait_up(port);
        std::vector<std::string> added;
        std::thread client([&] { added = add_until_killed(port, cycle); });
        std::this_thread::sleep_for(std::chrono::milliseconds(wait_ms(rng)));
        end_child(pid);
        client.join();
        acknowledged += static_cast<long>(added.size());

        // What the next start reads.
        const unsigned short again = free_port();
        const pid_t reader =
            spawn({WANDREL_SERVER_EXE, "--demo", "--no-browser", "--port", std::to_string(again)});
        wait_up(again);
        HttpConnection http(again);
        std::string store, state;
        if (http.request("GET", "/api/store", "", &store) != 200 ||
            http.request("GET", "/api/state", "", &state) != 200) {
            ++not_up;
            end_child(reader);
            continue;
        }
        end_child(reader);
        const auto doc = nlohmann::json::parse(store, nullptr, false);
        const auto live = nlohmann::json::parse(state, nullptr, false);
        if (live.is_discarded() || !live["storage"]["set_aside"].is_null())
            ++unreadable;
        std::set<std::string> kept;
        if (!doc.is_discarded())
            for (const auto& f : doc["favourites"])
                kept.insert(f["label"].get<std::string>());
        for (const auto& label : added)
            lost += kept.count(label) == 0;
        // A fresh store before the list reaches its limit.
        if (kept.size() > 500)
            fs::remove_all(data / "Wandrel");
    }
    report.record("kill -9 during saves", kills, "kills", "(for reference)", true);
    report.record("favourites acknowledged before the kills", static_cast<double>(acknowledged), "",
                  "(for reference)", true);
    report.record("acknowledged favourites lost", static_cast<double>(lost), "", "0", lost == 0);
    report.record("stores set aside as unreadable after a kill", static_cast<double>(unreadable),
                  "", "0", unreadable == 0);
    report.record("starts after a kill that did not answer", static_cast<double>(not_up), "", "0",
                  not_up == 0);
}

std::string post_text(unsigned short port, const std::string& target, const std::string& body) {
    return wandrel::testing::request_text("127.0.0.1:" + std::to_string(port), "POST", target,
                                          body);
}

void phase_hostile(int seconds) {
    const unsigned short port = free_port();
    const pid_t pid = fork_server(port, ROUTE_POINTS);
    wait_up(port);
    std::this_thread::sleep_for(std::chrono::seconds(2));
    const double baseline = rss_mb(pid);
    std::atomic<bool> running = true;

    // A hundred clients that ask for the state again and again and never
    // read what they get.
    asio::io_context io;
    std::vector<std::unique_ptr<WebSocket>> pingers;
    for (int i = 0; i < 100; ++i) {
        pingers.push_back(open_ws(io, port));
        pingers.back()->next_layer().set_option(asio::socket_base::receive_buffer_size(4096));
    }
    std::thread ping([&] {
        while (running) {
            for (auto& ws : pingers) {
                boost::system::error_code ec;
                ws->write(asio::buffer(std::string(R"({"type":"ping"})")), ec);
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
        }
    });
    const std::string deep = std::string(45000, '[') + std::string(45000, ']');
    const std::vector<std::string> hostile = {
        post_text(port, "/api/teleport", deep),
        post_text(port, "/api/teleport", R"({"lat":1e308,"lon":1e308})"),
        post_text(port, "/api/favourites",
                  R"({"lat":1,"lon":2,"label":")" + std::string(15 << 20, 'x') + R"("})"),
        "GET /api/search?q=" + std::string(7000, '1') +
            " HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port) + "\r\n\r\n",
        "GET /" + std::string(20000, 'a') + " HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port) +
            "\r\n\r\n",
        "GET /api/state HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port) +
            "\r\nX-A: " + std::string(100000, 'a') + "\r\n\r\n",
    };
    // First the clients alone: their queues are what the budget bounds.
    long answered = 0, unanswered = 0;
    auto watch = [&](int secs, double& peak) {
        for (const auto end = Clock::now() + std::chrono::seconds(secs); Clock::now() < end;) {
            std::this_thread::sleep_for(std::chrono::milliseconds(500));
            peak = std::max(peak, rss_mb(pid));
            (state_ok(port) ? answered : unanswered)++;
        }
    };
    double peak_clients = baseline, peak_all = baseline;
    watch(seconds / 2, peak_clients);
    std::thread hurt([&] {
        for (std::size_t i = 0; running; ++i)
            wandrel::testing::send_raw(port, hostile[i % hostile.size()]);
    });
    peak_all = peak_clients;
    watch(seconds - seconds / 2, peak_all);
    running = false;
    ping.join();
    hurt.join();
    const bool survived = alive(pid);
    pingers.clear();
    end_child(pid);
    report.record("server crashes under hostile load", survived ? 0 : 1, "", "0", survived);
    report.record("GET /api/state that did not answer", static_cast<double>(unanswered), "", "0",
                  unanswered == 0 && answered > 0);
    report.record("resident size growth, 100 clients that never read", peak_clients - baseline,
                  "MB", "<= 64 MB", peak_clients - baseline <= MEMORY_BUDGET_MB);
    report.record("the same with hostile requests besides", peak_all - baseline, "MB",
                  "(for reference)", true);
}

int env_number(const char* name, int fallback) {
    const char* text = std::getenv(name);
    return text && std::atoi(text) > 0 ? std::atoi(text) : fallback;
}

}  // namespace

int main() {
    const int seconds = env_number("WANDREL_SOAK_SECONDS", 60);
    const int kills = env_number("WANDREL_SOAK_KILLS", 100);
    // Beside the build, on a real disk: /tmp is often memory, where a save
    // costs nothing.
    const fs::path data = fs::current_path() / ("soak-data-" + std::to_string(::getpid()));
    ::setenv("XDG_DATA_HOME", data.c_str(), 1);
    ::signal(SIGPIPE, SIG_IGN);

    std::printf("ticks under saves (%d s)...\n", seconds);
    std::fflush(stdout);
    phase_ticks_under_saves(seconds);
    std::printf("kill -9 during saves (%d times)...\n", kills);
    std::fflush(stdout);
    phase_kills(kills);
    std::printf("hostile clients and requests (%d s)...\n", seconds);
    std::fflush(stdout);
    phase_hostile(seconds);
    fs::remove_all(data);
    return report.print("soak") ? 0 : 1;
}
