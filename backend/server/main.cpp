// Command line of the server. Until the HTTP front is in place it plays the
// demo tour in the terminal, one logged position per tick.
#include <csignal>
#include <cstdio>
#include <string>

#include <CLI/CLI.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/signal_set.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <nlohmann/json.hpp>

#include "backend/common/log.hpp"
#include "backend/motion/mover.hpp"

namespace asio = boost::asio;
using wandrel::motion::Coord;
using wandrel::motion::Mover;

namespace {

constexpr int PORT = 2864;
constexpr wandrel::logging::Logger server_log{"wandrel"};

// In demo mode no position goes anywhere; the short wait stands in for a phone.
asio::awaitable<void> demo_setter(double, double) {
    asio::steady_timer wait(co_await asio::this_coro::executor, std::chrono::milliseconds(10));
    co_await wait.async_wait(asio::use_awaitable);
}

asio::awaitable<void> play_tour(Mover& mover) {
    // A short walk there and back through a park.
    // Built outside the co_await: g++ 12 rejects a braced list inside one.
    std::vector<Coord> stops{{51.5079, -0.1658}, {51.5087, -0.1631}, {51.5072, -0.1605}};
    co_await mover.start_route(std::move(stops), wandrel::motion::SPEED_PRESETS[1].mps, true);
}

}  // namespace

int main(int argc, char** argv) {
    CLI::App cli{"Wandrel local server", "wandrel-server"};
    bool demo = false, no_browser = false;
    int port = PORT;
    cli.add_flag("--demo", demo, "run without a phone");
    cli.add_flag("--no-browser", no_browser, "do not open the browser");
    cli.add_option("--port", port, "TCP port to serve on");
    try {
        cli.parse(argc, argv);
    } catch (const CLI::CallForHelp& e) {
        return cli.exit(e);
    } catch (const CLI::ParseError& e) {
        std::fputs(cli.help().c_str(), stderr);
        std::fprintf(stderr, "%s\n", e.what());
        return 2;
    }
    if (!demo) {
        server_log.error("Only the demo tour exists so far: run with --demo.");
        return 1;
    }

    asio::io_context io;
    Mover mover(io.get_executor(), demo_setter, [](const nlohmann::ordered_json& snap) {
        server_log.info(snap["mode"].get<std::string>() + " " + snap["position"].dump());
    });
    server_log.info("Wandrel demo tour (DEMO — no phone); Ctrl+C ends it");

    asio::co_spawn(io, play_tour(mover), asio::detached);
    asio::signal_set signals(io, SIGINT, SIGTERM);
    signals.async_wait([&](const boost::system::error_code&, int) {
        asio::co_spawn(io, mover.stop(), [&](std::exception_ptr) { io.stop(); });
    });
    io.run();
    return 0;
}
