#include "shell.hpp"

#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <string>
#include <thread>

#include <CLI/CLI.hpp>
#include <boost/asio/io_context.hpp>

#include "backend/app_main/page_watch.hpp"
#include "backend/app_main/window.hpp"
#include "backend/common/command_line.hpp"
#include "backend/common/log.hpp"
#include "backend/platform/app_window.hpp"
#include "backend/platform/environment.hpp"
#include "backend/platform/open_page.hpp"
#include "backend/platform/stop_requests.hpp"
#include "backend/server/app.hpp"

namespace wandrel::shell {

namespace {

constexpr logging::Logger shell_log{"wandrel.shell"};
volatile std::sig_atomic_t interrupted = 0;
constexpr const char* WINDOW_CLOSED = "window closed; giving the phone its real position";

[[noreturn]] void _fatal(const std::string& msg) {
    bool shown = false;
    if (auto toolkit = load_toolkit()) {
        toolkit->open(
            WindowToolkit::HtmlWindow{
                APP, std::string("<body style='font-family:system-ui;padding:24px'><h2>") + APP +
                         "</h2><p>" + msg + "</p></body>"},
            {});
        toolkit->run();
        shown = true;
    }
    if (!shown)
        std::fprintf(stderr, "%s\n", msg.c_str());
    std::fflush(stderr);
    std::exit(1);
}

}  // namespace

unsigned short listen_on(server::App& app, unsigned short preferred) {
    try {
        app.listen(preferred);
    } catch (const std::exception&) {
        app.listen(0);
    }
    return app.port();
}

int run_shell(int argc, char** argv) {
    CLI::App cli{"Wandrel: the interface in a window of its own", "wandrel"};
    bool demo = false, automation = false;
    cli.add_flag("--demo", demo, "run without a phone");
    cli.add_flag("--automation", automation,
                 "let a WebDriver session (WebKitWebDriver) drive the window");
    if (const auto status = parse_command_line(cli, argc, argv))
        return *status;

    // An installed package keeps its interface in share/wandrel: such a run
    // works from there and says so to whatever it starts.
    const std::filesystem::path root = server::find_root();
    if (root.filename() == "wandrel" && root.parent_path().filename() == "share") {
        std::error_code ignored;
        std::filesystem::current_path(root, ignored);
        platform::set_environment("WANDREL_BUNDLED", "1", false);
    }

    // Bound before the window opens: nothing to poll for.
    std::unique_ptr<server::App> app;
    unsigned short port = 0;
    try {
        app = std::make_unique<server::App>(server::options_from_environment(demo));
        port = listen_on(*app, server::PORT);
    } catch (const std::exception& e) {
        shell_log.error(std::string("Could not start the server: ") + e.what());
        _fatal(FATAL_MESSAGE);
    }
    const std::string url = "http://127.0.0.1:" + std::to_string(port);
    std::thread loop([&app] { app->run(); });
    // The App's orderly stop stops the Mover and gives the phone its real
    // position back before the loop ends.
    const auto stop_and_wait = [&] {
        app->stop();
        loop.join();
    };

    if (auto toolkit = load_toolkit()) {
        WindowToolkit::UrlWindow window{APP, url};
        window.automation = automation;
        toolkit->open(window, [] { shell_log.info(WINDOW_CLOSED); });
        toolkit->run();
        stop_and_wait();
    } else if (platform::open_app_window(url, app->data_dir() / "window")) {
        // A browser's window, which says nothing when it closes: the
        // interface's pages going, and not coming back, say it.
        PageWatch watch(app->io().get_executor(), grace_of(PAGE_GRACE), [&app] {
            shell_log.info(WINDOW_CLOSED);
            app->stop();
        });
        app->on_pages_changed([&watch](std::size_t open) { watch.pages(open); });
        // Kept until the loop has ended: the system waits for it after the
        // console closes.
        platform::StopRequests stop_requests(app->io(), [&app] { app->stop(); });
        std::printf("%s running at %s. Close its window or press Ctrl+C to quit.\n", APP,
                    url.c_str());
        std::fflush(stdout);
        loop.join();
    } else {
        // Ready for Ctrl+C before saying that it is the way out.
        std::signal(SIGINT, [](int) { interrupted = 1; });
        platform::open_in_browser(url);
        std::printf("%s running at %s. Press Ctrl+C to quit.\n", APP, url.c_str());
        std::fflush(stdout);
        while (!interrupted)
            std::this_thread::sleep_for(std::chrono::milliseconds(200));
        stop_and_wait();
    }
    app.reset();
    shell_log.info("stopped");
    return 0;
}

}  // namespace wandrel::shell
