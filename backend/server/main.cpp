// The server's own command line: serve on 127.0.0.1 and open the browser.
#include <algorithm>
#include <cstdint>
#include <iostream>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <CLI/CLI.hpp>
#include <boost/asio/io_context.hpp>

#include "backend/common/command_line.hpp"
#include "backend/common/log.hpp"
#include "backend/motion/geodesy.hpp"
#include "backend/platform/open_page.hpp"
#include "backend/platform/stop_requests.hpp"
#include "backend/server/app.hpp"

namespace {

constexpr wandrel::logging::Logger server_log{"wandrel"};

}  // namespace

int main(int argc, char** argv) {
    wandrel::logging::threshold_from_environment();
    CLI::App cli{"Wandrel local server", "wandrel-server"};
    bool demo = false, no_browser = false, check = false;
    std::string report;
    int port = wandrel::server::PORT;
    std::size_t demo_phones = 0;
    std::optional<std::uint64_t> seed;
    cli.add_flag("--demo", demo, "run without a phone");
    cli.add_option("--demo-phones", demo_phones,
                   "run without a phone, offering N imaginary ones (up to 10)")
        ->type_name("N")
        ->check(CLI::Range(1, 10));
    cli.add_flag("--no-browser", no_browser, "do not open the browser");
    cli.add_flag("--check", check,
                 "check what the phone still needs, print it and exit (0: ready)");
    cli.add_option("--report", report,
                   "try one connect to the phone, write a diagnostic report (no secrets) to "
                   "FILE and exit (0: written)")
        ->type_name("FILE");
    cli.add_option("--port", port, "TCP port to serve on")->check(CLI::Range(0, 65535));
    cli.add_option("--seed", seed,
                   "seed the random wander of every phone's positions, so that the same route "
                   "and speed give the same positions on every run")
        ->type_name("N")
        ->check(CLI::Range(std::uint64_t{0}, wandrel::motion::MAX_SEED));
    cli.allow_extras(false);
    if (const auto status = wandrel::parse_command_line(cli, argc, argv))
        return *status;

    auto options = wandrel::server::options_from_environment(demo || demo_phones > 0);
    options.demo_phones = std::max<std::size_t>(demo_phones, 1);
    options.seed = seed;
    wandrel::server::App app(std::move(options));
    if (check)
        return app.check_setup(std::cout) ? 0 : 1;
    if (!report.empty())
        return app.write_report(report, std::cout) ? 0 : 1;
    // Ctrl+C stops in order from the moment anything can connect.
    wandrel::platform::StopRequests stop_requests(app.io(), [&app] { app.stop(); });
    try {
        app.listen(static_cast<unsigned short>(port));
    } catch (const std::exception& e) {
        server_log.error("Could not serve on http://127.0.0.1:" + std::to_string(port) + ": " +
                         e.what());
        return 1;
    }
    // The port bound, which --port 0 leaves to the system.
    const std::string url = "http://127.0.0.1:" + std::to_string(app.port());
    server_log.info(std::string(wandrel::server::APP_NAME) + " running at " + url + " " +
                    (app.demo() ? "(DEMO — no phone)" : ""));
    if (!no_browser) {
        std::thread([url] {
            std::this_thread::sleep_for(std::chrono::seconds(1));
            if (!wandrel::platform::open_in_browser(url))
                server_log.info("Open " + url + " in a web browser to use " +
                                wandrel::server::APP_NAME);
        }).detach();
    }
    app.run();
    return 0;
}
