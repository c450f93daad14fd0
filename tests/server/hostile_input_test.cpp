// One server, while a route plays, against the inputs of the kinds that used
// to hurt it (deep nesting and impossible numbers have their own test in
// server_test.cpp): each gets its answer, the state still answers as JSON
// after it, and the process grows by no more than the clients' budget.
#include <gtest/gtest.h>

#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include <boost/asio.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/websocket.hpp>
#include <nlohmann/json.hpp>

#include "test_client.hpp"
#include "tests/support/raw_sockets.hpp"

namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
namespace websocket = beast::websocket;
using tcp = asio::ip::tcp;
using nlohmann::ordered_json;
using namespace wandrel::testing;

// What all clients' queues (64 MB), or all unfinished input (32 MB),
// together may hold, with room for the clients' own buffers in this process.
constexpr double BUDGET_MB = 64 + 16;

double resident_mb() {
    std::ifstream status("/proc/self/status");
    std::string line;
    while (std::getline(status, line))
        if (line.rfind("VmRSS:", 0) == 0)
            return std::stod(line.substr(6)) / 1024.0;
    return 0;
}

// AddressSanitizer keeps freed memory in quarantine: the size says nothing.
constexpr bool MEMORY_MEANS_SOMETHING =
#if defined(__SANITIZE_ADDRESS__)
    false;
#else
    true;
#endif

std::string raw(const TestServer& server, const std::string& method, const std::string& target,
                const std::string& body = "", const std::string& extra = "") {
    return request_text(server.host(), method, target, body, extra);
}

// Clients that ask for the state again and again and never read it.
void flood_with_pings(unsigned short port) {
    asio::io_context io;
    std::vector<std::unique_ptr<websocket::stream<tcp::socket>>> clients;
    for (int i = 0; i < 30; ++i) {
        auto ws = std::make_unique<websocket::stream<tcp::socket>>(io);
        open_small(ws->next_layer(), port);
        ws->handshake("127.0.0.1:" + std::to_string(port), "/ws");
        clients.push_back(std::move(ws));
    }
    for (int round = 0; round < 100; ++round)
        for (auto& ws : clients) {
            boost::system::error_code ec;  // a client the server dropped
            ws->write(asio::buffer(std::string(R"({"type":"ping"})")), ec);
        }
}

// Live clients that each begin a message of `size` bytes and send all of it
// but its last byte.
void unfinished_messages(const TestServer& server, int clients, std::size_t size) {
    asio::io_context io;
    std::vector<std::unique_ptr<tcp::socket>> sockets;
    // A binary frame with a 64-bit length and a zero mask.
    std::string head{"\x82\xff", 2};
    for (int shift = 56; shift >= 0; shift -= 8)
        head += static_cast<char>((size >> shift) & 0xff);
    head += std::string(4, '\0');
    const std::string body(size - 1, 'x');
    for (int i = 0; i < clients; ++i) {
        auto& socket = *sockets.emplace_back(std::make_unique<tcp::socket>(io));
        socket.connect({asio::ip::make_address("127.0.0.1"), server.port()});
        upgrade_by_hand(socket, server.host());
        boost::system::error_code ec;  // a client the server dropped
        asio::write(socket,
                    std::array<asio::const_buffer, 2>{asio::buffer(head), asio::buffer(body)}, ec);
    }
}

// Requests that each announce a body of `announced` bytes and send `sent`.
void unfinished_bodies(const TestServer& server, int clients, std::size_t announced,
                       std::size_t sent) {
    asio::io_context io;
    std::vector<std::unique_ptr<tcp::socket>> sockets;
    const std::string head =
        "POST /api/favourites HTTP/1.1\r\nHost: " + server.host() +
        "\r\nContent-Type: application/json\r\nContent-Length: " + std::to_string(announced) +
        "\r\n\r\n";
    const std::string body(sent, ' ');
    for (int i = 0; i < clients; ++i) {
        auto& socket = *sockets.emplace_back(std::make_unique<tcp::socket>(io));
        socket.connect({asio::ip::make_address("127.0.0.1"), server.port()});
        boost::system::error_code ec;  // a request the server refused
        asio::write(socket,
                    std::array<asio::const_buffer, 2>{asio::buffer(head), asio::buffer(body)}, ec);
    }
}

// A page asked for on a connection opened before the process ran out of
// descriptors: the status of its answer.
unsigned page_without_descriptors(const TestServer& server, const std::string& target) {
    asio::io_context io;
    tcp::socket kept(io);
    kept.connect({asio::ip::make_address("127.0.0.1"), server.port()});
    auto ask = [&](const std::string& path) {
        asio::write(
            kept, asio::buffer("GET " + path + " HTTP/1.1\r\nHost: " + server.host() + "\r\n\r\n"));
        beast::flat_buffer buffer;
        http::response<http::string_body> res;
        http::read(kept, buffer, res);
        return res;
    };
    if (ask("/api/state").result_int() != 200)
        return 0;
    // The descriptor table filled up to a lowered limit; the old one comes
    // back before anything else is asked.
    rlimit old{};
    ::getrlimit(RLIMIT_NOFILE, &old);
    rlimit low = old;
    const int probe = ::dup(0);
    low.rlim_cur = static_cast<rlim_t>(probe + 16);
    ::close(probe);
    ::setrlimit(RLIMIT_NOFILE, &low);
    std::vector<int> spare;
    for (int fd; (fd = ::dup(0)) >= 0;)
        spare.push_back(fd);
    const auto res = ask(target);
    for (int fd : spare)
        ::close(fd);
    ::setrlimit(RLIMIT_NOFILE, &old);
    EXPECT_TRUE(res.result_int() != 200 || !res.body().empty()) << "an empty page for " << target;
    return res.result_int();
}

TEST(HostileInput, EachKindIsAnsweredWithinTheMemoryBudget) {
    TestServer server(true);
    std::string stops;
    for (int i = 0; i < 1000; ++i)
        stops += (i ? "," : "") + ordered_json{{"lat", 48 + i * 1e-4}, {"lon", 11.0}}.dump();
    ASSERT_EQ(
        server.post("/api/route", R"({"points":[)" + stops + R"(],"speed":5,"loop":true})").status,
        200);
    const std::string deep = std::string(45000, '[') + std::string(45000, ']');
    double growth = 0;

    struct Case {
        const char* what;
        std::function<unsigned()> send;
        unsigned status;  // 0: no HTTP answer expected
    };
    // The process's growth while `send` runs (and its clients hold on).
    auto measured = [&](std::function<void()> send) {
        return [&growth, send] {
            const double before = resident_mb();
            send();
            growth = std::max(growth, resident_mb() - before);
            return 0u;
        };
    };
    auto http = [&](std::string request) {
        return [&server, request] { return status_of(exchange(server.port(), request)); };
    };
    const Case cases[] = {
        {"a message nested 45,000 deep",
         [&] {
             WsClient ws(server.port());
             ws.read();
             ws.send(deep);
             ws.send(R"({"type":"ping"})");
             return ws.read() ? 0u : 1u;  // ignored: the next ping is answered
         },
         0},
        {"clients that ask and never read", measured([&] { flood_with_pings(server.port()); }), 0},
        {"300 live clients, each in the middle of a 1 MB message",
         measured([&] { unfinished_messages(server, 300, 1 << 20); }), 0},
        {"40 requests, each 10 MB into a body of 15 MB",
         measured([&] { unfinished_bodies(server, 40, 15 << 20, 10 << 20); }), 0},
        {"the page, with no descriptors left",
         [&] { return page_without_descriptors(server, "/"); }, 503},
        {"the page's script, with no descriptors left",
         [&] { return page_without_descriptors(server, "/static/js/app.js"); }, 503},
        {"a URL too long", http(raw(server, "GET", "/api/" + std::string(9000, 'a'))), 414},
        {"a header block too long",
         http(raw(server, "GET", "/api/state", "", "X-A: " + std::string(20000, 'a') + "\r\n")),
         431},
        {"a delete of what is not there any more",
         http(raw(server, "DELETE", "/api/favourites/0?label=Gone")), 409},
        {"7,000 digits to look for",
         http(raw(server, "GET", "/api/search?q=" + std::string(7000, '7'))), 502},
        {"a label of 15 MB",
         http(raw(server, "POST", "/api/favourites",
                  R"({"lat":1,"lon":2,"label":")" + std::string(15 << 20, 'x') + R"("})")),
         422},
        {"two Host headers", http(raw(server, "GET", "/api/state", "", "Host: evil.example\r\n")),
         400},
        {"a form from another site",
         http("POST /api/stop HTTP/1.1\r\nHost: " + server.host() +
              "\r\nContent-Type: application/x-www-form-urlencoded\r\nContent-Length: 3\r\n"
              "Connection: close\r\n\r\na=1"),
         415},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(c.send(), c.status) << c.what;
        const Reply state = server.get("/api/state");
        ASSERT_EQ(state.status, 200) << "after " << c.what;
        const auto parsed = ordered_json::parse(state.body, nullptr, false);
        EXPECT_FALSE(parsed.is_discarded()) << "state after " << c.what << " is not JSON";
    }
    if (MEMORY_MEANS_SOMETHING) {
        EXPECT_LE(growth, BUDGET_MB) << "MB more after the clients that never read or finish";
    }
}

}  // namespace
