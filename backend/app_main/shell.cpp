#include "shell.hpp"

#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <thread>
#include <vector>

#include <boost/asio/connect.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>

#include "backend/app_main/window.hpp"
#include "backend/common/browser.hpp"
#include "backend/common/log.hpp"
#include "backend/server/app.hpp"

namespace wandrel::shell {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using tcp = asio::ip::tcp;

namespace {

constexpr logging::Logger shell_log{"wandrel.shell"};
volatile std::sig_atomic_t interrupted = 0;

[[noreturn]] void end_process(int status) {
    // The server thread still runs the loop: leave without unwinding it.
    std::fflush(stdout);
    std::fflush(stderr);
    std::_Exit(status);
}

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
    end_process(1);
}

}  // namespace

unsigned short _free_port(unsigned short preferred) {
    asio::io_context io;
    tcp::acceptor probe(io);
    const auto loopback = asio::ip::make_address("127.0.0.1");
    probe.open(tcp::v4());
    boost::system::error_code ec;
    probe.bind({loopback, preferred}, ec);
    if (!ec)
        return preferred;
    probe.bind({loopback, 0});
    return probe.local_endpoint().port();
}

unsigned blocking_request(const std::string& method, const std::string& url,
                          std::chrono::duration<double> timeout) {
    // url is http://127.0.0.1:PORT/path
    const std::size_t host_start = url.find("://") + 3;
    const std::size_t path_start = url.find('/', host_start);
    const std::string authority = url.substr(host_start, path_start - host_start);
    const std::string path = path_start == std::string::npos ? "/" : url.substr(path_start);
    const std::size_t colon = authority.rfind(':');
    asio::io_context io;
    beast::tcp_stream stream(io);
    unsigned status = 0;
    const auto limit = std::chrono::duration_cast<std::chrono::steady_clock::duration>(timeout);
    stream.expires_after(limit);
    const tcp::endpoint at(asio::ip::make_address(authority.substr(0, colon)),
                           static_cast<unsigned short>(std::stoi(authority.substr(colon + 1))));
    http::request<http::empty_body> req{http::string_to_verb(method), path, 11};
    req.set(http::field::host, authority);
    req.prepare_payload();
    beast::flat_buffer buffer;
    http::response<http::string_body> res;
    stream.async_connect(at, [&](boost::system::error_code ec) {
        if (ec)
            return;
        http::async_write(stream, req, [&](boost::system::error_code ec2, std::size_t) {
            if (ec2)
                return;
            http::async_read(stream, buffer, res, [&](boost::system::error_code ec3, std::size_t) {
                if (!ec3)
                    status = res.result_int();
            });
        });
    });
    io.run();
    return status;
}

bool _wait_up(const std::string& url, std::chrono::duration<double> timeout,
              std::chrono::duration<double> per_try, std::chrono::duration<double> pause) {
    const auto start = std::chrono::steady_clock::now();
    while (std::chrono::steady_clock::now() - start < timeout) {
        if (blocking_request("GET", url + "/api/state", per_try) == 200)
            return true;
        std::this_thread::sleep_for(pause);
    }
    return false;
}

int run_shell(int argc, char** argv) {
    // An installed package keeps its interface in share/wandrel: such a run
    // works from there and says so to whatever it starts.
    const std::filesystem::path root = server::find_root();
    if (root.filename() == "wandrel" && root.parent_path().filename() == "share") {
        std::error_code ignored;
        std::filesystem::current_path(root, ignored);
        ::setenv("WANDREL_BUNDLED", "1", 0);
    }

    auto* app = new server::App(
        std::vector<std::string>(argv + 1, argv + argc));  // lives until the process ends
    const unsigned short port = _free_port(server::PORT);
    const std::string url = "http://127.0.0.1:" + std::to_string(port);
    std::thread([app, port] {
        try {
            app->listen(port);
        } catch (const std::exception& e) {
            shell_log.error("Could not serve on port " + std::to_string(port) + ": " + e.what());
            return;
        }
        app->run();
    }).detach();

    if (!_wait_up(url))
        _fatal(FATAL_MESSAGE);

    auto toolkit = load_toolkit();
    if (!toolkit) {
        // Ready for Ctrl+C before saying that it is the way out.
        std::signal(SIGINT, [](int) { interrupted = 1; });
        open_in_browser(url);
        std::printf("%s running at %s. Press Ctrl+C to quit.\n", APP, url.c_str());
        std::fflush(stdout);
        while (!interrupted)
            std::this_thread::sleep_for(std::chrono::seconds(1));
        end_process(0);
    }
    toolkit->open(WindowToolkit::UrlWindow{APP, url}, [url] {
        // The phone gets its real position back; a failure changes nothing.
        const unsigned status =
            blocking_request("POST", url + "/api/restore", std::chrono::seconds(3));
        shell_log.info("window closed; restore answered " + std::to_string(status));
    });
    toolkit->run();
    end_process(0);
}

}  // namespace wandrel::shell
