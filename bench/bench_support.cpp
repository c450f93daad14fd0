#include "bench_support.hpp"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <thread>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/connect.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/websocket.hpp>

#include "backend/motion/mover.hpp"
#include "backend/server/app.hpp"
#include "backend/server/app_options.hpp"

extern char** environ;

namespace wandrel::bench {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using tcp = asio::ip::tcp;

unsigned short free_port() {
    asio::io_context io;
    tcp::acceptor a(io, {asio::ip::make_address("127.0.0.1"), 0});
    return a.local_endpoint().port();
}

struct HttpConnection::Stream {
    asio::io_context io;
    beast::tcp_stream socket{io};
    beast::flat_buffer buffer;
};

HttpConnection::HttpConnection(unsigned short port) : port_(port) {}
HttpConnection::~HttpConnection() = default;

unsigned HttpConnection::request(const std::string& method, const std::string& target,
                                 const std::string& body, std::string* answer) {
    try {
        if (!stream_) {
            stream_ = std::make_unique<Stream>();
            stream_->socket.connect(tcp::endpoint(asio::ip::make_address("127.0.0.1"), port_));
        }
        http::request<http::string_body> req{http::string_to_verb(method), target, 11};
        req.set(http::field::host, "127.0.0.1:" + std::to_string(port_));
        if (!body.empty()) {
            req.set(http::field::content_type, "application/json");
            req.body() = body;
        }
        req.prepare_payload();
        http::write(stream_->socket, req);
        http::response_parser<http::string_body> parser;
        parser.body_limit(256 * 1024 * 1024);
        http::read(stream_->socket, stream_->buffer, parser);
        if (answer)
            *answer = std::move(parser.get().body());
        if (!parser.get().keep_alive())
            stream_.reset();
        return parser.get().result_int();
    } catch (...) {
        stream_.reset();
        return 0;
    }
}

bool state_ok(unsigned short port) {
    return HttpConnection(port).request("GET", "/api/state") == 200;
}

void wait_up(unsigned short port) {
    for (int i = 0; i < 2000 && !state_ok(port); ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
}

pid_t spawn(std::vector<std::string> args) {
    std::vector<char*> argv;
    for (auto& a : args)
        argv.push_back(a.data());
    argv.push_back(nullptr);
    pid_t pid = 0;
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
    posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
    posix_spawn(&pid, argv[0], &actions, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    return pid;
}

void end_child(pid_t pid) {
    ::kill(pid, SIGKILL);
    ::waitpid(pid, nullptr, 0);
}

bool alive(pid_t pid) {
    int status = 0;
    return ::waitpid(pid, &status, WNOHANG) == 0;
}

double rss_mb(pid_t pid) {
    std::ifstream status("/proc/" + std::to_string(pid) + "/status");
    std::string line;
    while (std::getline(status, line))
        if (line.rfind("VmRSS:", 0) == 0)
            return std::stod(line.substr(6)) / 1024.0;
    return 0;
}

std::vector<motion::Coord> long_route(std::size_t points) {
    std::vector<motion::Coord> route;
    for (std::size_t i = 0; i < points; ++i)
        route.push_back({51.5 + i * 1.234567e-5, -0.12 - i * 3.3e-6});
    return route;
}

pid_t fork_server(unsigned short port, std::size_t route_points) {
    const pid_t pid = ::fork();
    if (pid != 0)
        return pid;
    server::App app(server::options_from_environment(true));
    app.listen(port);
    if (route_points > 0)
        asio::co_spawn(app.io(), app.mover().start_route(long_route(route_points), 1.4, true),
                       asio::detached);
    app.run();
    std::_Exit(0);
}

std::vector<double> time_ticks(unsigned short port, const std::atomic<bool>& running) {
    asio::io_context io;
    beast::websocket::stream<tcp::socket> ws(io);
    ws.next_layer().connect({asio::ip::make_address("127.0.0.1"), port});
    ws.handshake("127.0.0.1:" + std::to_string(port), "/ws");
    ws.read_message_max(256 * 1024 * 1024);
    ws.next_layer().set_option(asio::socket_base::receive_buffer_size(1 << 22));
    std::vector<double> arrivals;
    beast::flat_buffer buffer;
    while (running) {
        boost::system::error_code ec;
        ws.read(buffer, ec);
        if (ec)
            break;
        arrivals.push_back(std::chrono::duration<double, std::milli>(
                               std::chrono::steady_clock::now().time_since_epoch())
                               .count());
        buffer.consume(buffer.size());
    }
    return arrivals;
}

std::vector<double> tick_deviations(const std::vector<double>& arrivals, std::size_t settling) {
    std::vector<double> deviation;
    for (std::size_t i = settling + 1; i < arrivals.size(); ++i)
        deviation.push_back(std::abs(arrivals[i] - arrivals[i - 1] - TICK_MS));
    return deviation;
}

double longest_interval(const std::vector<double>& arrivals, std::size_t settling) {
    double longest = 0;
    for (std::size_t i = settling + 1; i < arrivals.size(); ++i)
        longest = std::max(longest, arrivals[i] - arrivals[i - 1]);
    return longest;
}

double median(std::vector<double> v) {
    std::sort(v.begin(), v.end());
    return v.empty() ? 0 : v[v.size() / 2];
}

double percentile(std::vector<double> v, double p) {
    std::sort(v.begin(), v.end());
    return v.empty()
               ? 0
               : v[std::min(v.size() - 1, static_cast<std::size_t>(p * (v.size() - 1) + 0.5))];
}

void Report::record(std::string what, double value, const char* unit, const char* target,
                    bool met) {
    char buf[64];
    std::snprintf(buf, sizeof buf, "%.2f %s", value, unit);
    rows_.push_back({std::move(what), buf, target, met});
}

bool Report::print(const char* title) const {
    std::printf("\n%-52s %16s  %-16s %s\n", title, "measured", "target", "");
    bool all = true;
    for (const Row& r : rows_) {
        std::printf("%-52s %16s  %-16s %s\n", r.what.c_str(), r.value.c_str(), r.target.c_str(),
                    r.met ? "met" : "NOT MET");
        all = all && r.met;
    }
    std::fflush(stdout);
    return all;
}

}  // namespace wandrel::bench
