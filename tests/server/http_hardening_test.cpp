// The HTTP and WebSocket front against clients that misbehave on purpose and
// against a process that runs out of descriptors. Each test runs the server
// alone on its own loop, with limits small enough to be reached quickly.
#include <gtest/gtest.h>

#include <linux/sockios.h>
#include <netinet/in.h>
#include <poll.h>
#include <pthread.h>
#include <sys/ioctl.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <future>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/websocket.hpp>
#include <nlohmann/json.hpp>

#include "backend/server/transport/http_server.hpp"
#include "test_client.hpp"
#include "tests/server/fake_live_clients.hpp"
#include "tests/support/raw_sockets.hpp"

namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
namespace websocket = beast::websocket;
using tcp = asio::ip::tcp;
using namespace std::chrono_literals;
using wandrel::server::HttpResponse;
using wandrel::server::HttpServer;
using wandrel::server::HttpServerOptions;
using wandrel::server::Router;
using wandrel::server::WsPeer;
using wandrel::testing::ends_within;
using wandrel::testing::exchange;
using wandrel::testing::LiveScript;
using wandrel::testing::open_small;
using wandrel::testing::readable_within;
using wandrel::testing::ScriptedLiveClients;
using wandrel::testing::set_receive_timeout;
using wandrel::testing::status_of;
using wandrel::testing::upgrade_by_hand;

// An HttpServer on a loop and thread of its own; stop() ends it the way the
// application does: close, then stop the loop at once.
class LoopServer {
  public:
    explicit LoopServer(HttpServerOptions options, LiveScript ws = {}) : live_(std::move(ws)) {
        router_.add("POST", "/api/echo", [](wandrel::server::HttpRequest& req) {
            return [](std::string body) -> asio::awaitable<HttpResponse> {
                co_return HttpResponse{200, "application/json",
                                       R"({"got":)" + std::to_string(body.size()) + "}"};
            }(req.body);
        });
        router_.add("GET", "/api/big", [](wandrel::server::HttpRequest&) {
            return []() -> asio::awaitable<HttpResponse> {
                co_return HttpResponse{200, "application/json", std::string(32 << 20, ' ')};
            }();
        });
        server_.emplace(io_, router_, live_, std::move(options));
        server_->listen(0);
        port_ = server_->port();
        thread_ = std::thread([this] { io_.run(); });
    }
    ~LoopServer() { stop(); }

    unsigned short port() const { return port_; }
    std::string host() const { return "127.0.0.1:" + std::to_string(port_); }
    std::thread& thread() { return thread_; }

    // Runs `f` on the server's loop and hands back what it returns.
    template <typename F>
    auto on_loop(F f) {
        std::packaged_task<std::invoke_result_t<F>()> task(std::move(f));
        auto result = task.get_future();
        asio::post(io_, [&task] { task(); });
        return result.get();
    }

    void close_only() {
        on_loop([this] {
            server_->close();
            return 0;
        });
    }
    void stop() {
        if (!thread_.joinable())
            return;
        asio::post(io_, [this] {
            server_->close();
            io_.stop();
        });
        thread_.join();
        server_.reset();
    }
    HttpServer& server() { return *server_; }
    ScriptedLiveClients& live() { return live_; }

  private:
    asio::io_context io_{1};
    // The loop runs until stopped, even with nothing left to do.
    asio::executor_work_guard<asio::io_context::executor_type> work_{io_.get_executor()};
    Router router_;
    ScriptedLiveClients live_;
    std::optional<HttpServer> server_;
    unsigned short port_ = 0;
    std::thread thread_;
};

TEST(HttpHardening, RefusesRequestsItWillNotRead) {
    LoopServer server({});
    const std::string host = "Host: " + server.host() + "\r\n";
    const std::string last = "Connection: close\r\n\r\n";
    const std::string filler = "X-Filler: " + std::string(200, 'f') + "\r\n";
    std::string many_headers;
    for (int i = 0; i < 50; ++i)
        many_headers += filler;
    auto post = [&](const std::string& type_line, const std::string& body) {
        return "POST /api/echo HTTP/1.1\r\n" + host + type_line +
               "Content-Length: " + std::to_string(body.size()) + "\r\nConnection: close\r\n\r\n" +
               body;
    };
    struct Case {
        const char* what;
        std::string request;
        unsigned status;
    };
    const Case cases[] = {
        {"two Host headers", "GET /api/echo HTTP/1.1\r\n" + host + "Host: evil.example\r\n" + last,
         400},
        {"two Host headers, ours second",
         "GET /api/echo HTTP/1.1\r\nHost: evil.example\r\n" + host + last, 400},
        {"a target longer than the head may be",
         "GET /api/" + std::string(9000, 'a') + " HTTP/1.1\r\n" + host + last, 414},
        {"a header block too long", "GET /api/echo HTTP/1.1\r\n" + host + many_headers + last, 431},
        {"one header too long",
         "GET /api/echo HTTP/1.1\r\n" + host + "X-A: " + std::string(20000, 'a') + "\r\n" + last,
         431},
        {"a form", post("Content-Type: application/x-www-form-urlencoded\r\n", "a=1"), 415},
        {"plain text", post("Content-Type: text/plain\r\n", R"({"a":1})"), 415},
        {"no type at all", post("", R"({"a":1})"), 415},
        {"JSON and more", post("Content-Type: application/jsonx\r\n", R"({"a":1})"), 415},
        {"JSON", post("Content-Type: application/json\r\n", R"({"a":1})"), 200},
        {"JSON with its charset", post("Content-Type: Application/JSON; charset=utf-8\r\n", "{}"),
         200},
        {"no body, no type", post("", ""), 200},
    };
    for (const Case& c : cases) {
        const std::string answer = exchange(server.port(), c.request);
        EXPECT_EQ(status_of(answer), c.status) << c.what << ": " << answer.substr(0, 200);
        // Never read to its end, the request cannot be followed by another.
        if (c.status == 414 || c.status == 431) {
            EXPECT_NE(answer.find("Connection: close"), std::string::npos) << c.what;
        }
    }
}

// A request that never completes and an answer never read both end at the
// limit instead of holding the connection for minutes.
TEST(HttpHardening, SlowClientsAreCutOffAtTheLimit) {
    LoopServer server({.io_limit = 1s});
    asio::io_context io;
    {
        SCOPED_TRACE("headers that trickle in");
        tcp::socket socket(io);
        socket.connect({asio::ip::make_address("127.0.0.1"), server.port()});
        asio::write(socket,
                    asio::buffer("GET /api/echo HTTP/1.1\r\nHost: " + server.host() + "\r\n"));
        bool closed = false;
        for (int i = 0; i < 30 && !closed; ++i) {
            std::this_thread::sleep_for(200ms);
            const std::string line = "X-Slow-" + std::to_string(i) + ": x\r\n";
            char probe;
            closed = ::send(socket.native_handle(), line.data(), line.size(), MSG_NOSIGNAL) < 0 ||
                     ::recv(socket.native_handle(), &probe, 1, MSG_DONTWAIT) == 0;
        }
        EXPECT_TRUE(closed) << "still open after 6 s of headers";
    }
    {
        SCOPED_TRACE("a body shorter than its Content-Length");
        tcp::socket socket(io);
        socket.connect({asio::ip::make_address("127.0.0.1"), server.port()});
        asio::write(socket, asio::buffer("POST /api/echo HTTP/1.1\r\nHost: " + server.host() +
                                         "\r\nContent-Type: application/json\r\n"
                                         "Content-Length: 100\r\n\r\n{\"a\":"));
        EXPECT_TRUE(ends_within(socket, 6s));
    }
    {
        SCOPED_TRACE("a live message that never ends");
        tcp::socket socket(io);
        socket.connect({asio::ip::make_address("127.0.0.1"), server.port()});
        upgrade_by_hand(socket, server.host());
        // A text frame of 100 bytes, masked with zeros, and ten of them sent.
        std::string frame{"\x81\xe4", 2};
        frame += std::string(4, '\0') + std::string(10, 'x');
        asio::write(socket, asio::buffer(frame));
        EXPECT_TRUE(ends_within(socket, 6s));
    }
    {
        SCOPED_TRACE("an answer the client does not read");
        tcp::socket socket(io);
        open_small(socket, server.port());
        asio::write(socket,
                    asio::buffer("GET /api/big HTTP/1.1\r\nHost: " + server.host() + "\r\n\r\n"));
        std::this_thread::sleep_for(3s);
        std::size_t received = 0;
        EXPECT_TRUE(ends_within(socket, 10s, &received));
        EXPECT_LT(received, std::size_t{32} << 20);
    }
}

// Past the budget over all connections, the unfinished request that holds
// most is refused; the others go on and are answered.
TEST(HttpHardening, PastTheBudgetTheLargestUnfinishedRequestIsRefused) {
    constexpr std::size_t MB = 1 << 20;
    LoopServer server({.unfinished_total_bytes = 8 * MB});
    asio::io_context io;
    // 10 MB together. However far the server has read of each, the second is
    // the largest once the budget is passed.
    const std::size_t sizes[] = {1 * MB, 6 * MB, 3 * MB};
    std::vector<std::unique_ptr<tcp::socket>> clients;
    for (const std::size_t size : sizes) {
        auto& socket = *clients.emplace_back(std::make_unique<tcp::socket>(io));
        socket.connect({asio::ip::make_address("127.0.0.1"), server.port()});
        const std::string head =
            "POST /api/echo HTTP/1.1\r\nHost: " + server.host() +
            "\r\nContent-Type: application/json\r\nContent-Length: " + std::to_string(size) +
            "\r\nConnection: close\r\n\r\n";
        const std::string body(size - 1, ' ');
        boost::system::error_code ec;  // the one refused
        asio::write(socket,
                    std::array<asio::const_buffer, 2>{asio::buffer(head), asio::buffer(body)}, ec);
    }
    // The server reads at its own pace: were the first finished before it had
    // read the rest, the other two would fit. The refusal comes first.
    ASSERT_TRUE(readable_within(*clients[1], 10s)) << "the second refused while all are unfinished";
    std::vector<unsigned> statuses;
    for (auto& client : clients) {
        tcp::socket& socket = *client;
        boost::system::error_code ec;
        asio::write(socket, asio::buffer(std::string(" ")), ec);
        set_receive_timeout(socket, 5s);
        beast::flat_buffer buffer;
        http::response<http::string_body> res;
        http::read(socket, buffer, res, ec);
        statuses.push_back(ec ? 0 : res.result_int());
    }
    EXPECT_EQ(statuses[0], 200u);
    EXPECT_NE(statuses[1], 200u) << "refused, or closed before its answer could be read";
    EXPECT_EQ(statuses[2], 200u);
}

// Answers each text it is sent with a new message of `size` bytes, as a
// ping is answered with a state that holds a long route.
struct BigAnswers {
    explicit BigAnswers(std::size_t size_) : size(size_) {}
    std::size_t size;
    std::atomic<int> answered{0};
    LiveScript handlers() {
        LiveScript ws;
        ws.message = [this](const std::shared_ptr<WsPeer>& peer, std::string_view) {
            const int n = answered++;
            std::string text = R"({"n":)" + std::to_string(n) + R"(,"pad":")";
            text.append(size, 'p');
            text += "\"}";
            peer->send(std::make_shared<const std::string>(std::move(text)));
        };
        return ws;
    }
    bool wait_for(int count) const {
        for (int i = 0; i < 1000 && answered < count; ++i)
            std::this_thread::sleep_for(10ms);
        return answered == count;
    }
};

using WsStream = websocket::stream<tcp::socket>;

void open_ws(WsStream& ws, unsigned short port) {
    open_small(ws.next_layer(), port);
    ws.read_message_max(64 << 20);
    ws.handshake("127.0.0.1:" + std::to_string(port), "/ws");
}

void ping(WsStream& ws) {
    ws.text(true);
    ws.write(asio::buffer(std::string(R"({"type":"ping"})")));
}

// The numbers of the messages that arrive before a wait runs out or the
// connection ends (`ended`). The stream is of no use after.
std::vector<int> read_numbers(asio::io_context& io, WsStream& ws, std::chrono::milliseconds wait,
                              bool* ended) {
    std::vector<int> numbers;
    for (;;) {
        beast::flat_buffer buffer;
        std::optional<boost::system::error_code> result;
        ws.async_read(buffer, [&](boost::system::error_code ec, std::size_t) { result = ec; });
        io.restart();
        io.run_for(wait);
        if (!result) {
            *ended = false;
            ws.next_layer().cancel();
            io.restart();
            io.run();
            return numbers;
        }
        if (*result) {
            *ended = true;
            return numbers;
        }
        const auto text = beast::buffers_to_string(buffer.data());
        numbers.push_back(nlohmann::json::parse(text)["n"].get<int>());
    }
}

// A client that is behind is sent the newest state, not every one it missed.
TEST(WsQueues, AClientBehindGetsOnlyTheNewestState) {
    BigAnswers answers(2 << 20);
    LoopServer server({}, answers.handlers());
    asio::io_context io;
    WsStream ws(io);
    open_ws(ws, server.port());
    for (int i = 0; i < 30; ++i)
        ping(ws);
    ASSERT_TRUE(answers.wait_for(30));
    bool ended = false;
    const std::vector<int> numbers = read_numbers(io, ws, 2s, &ended);
    EXPECT_FALSE(ended) << "a client that is only behind stays";
    ASSERT_FALSE(numbers.empty());
    EXPECT_EQ(numbers.back(), 29);
    EXPECT_LE(numbers.size(), 4u) << "the waiting states were not replaced by the newest";
    EXPECT_TRUE(std::is_sorted(numbers.begin(), numbers.end()));
}

// Past the budget over all clients, clients that do not read are dropped
// until the rest fits; a client that reads is served on.
TEST(WsQueues, PastTheBudgetClientsFurthestBehindAreDropped) {
    constexpr std::size_t MB = 1 << 20;
    BigAnswers answers(8 * MB);
    LoopServer server({.ws_queue_bytes = 256 * MB, .ws_total_bytes = 40 * MB}, answers.handlers());
    asio::io_context io;
    std::vector<std::unique_ptr<WsStream>> stuck;
    for (int i = 0; i < 3; ++i) {
        stuck.push_back(std::make_unique<WsStream>(io));
        open_ws(*stuck.back(), server.port());
        // An answer being written and one waiting: 16 MB each.
        for (int p = 0; p < 3; ++p)
            ping(*stuck.back());
    }
    // Some pings may go unanswered: their client was dropped first.
    answers.wait_for(9);

    wandrel::testing::WsClient reader(server.port());
    reader.send(R"({"type":"ping"})");
    const auto answer = reader.read();
    ASSERT_TRUE(answer.has_value()) << "the client that reads is served";
    EXPECT_GE((*answer)["n"], 7);

    int dropped = 0;
    for (auto& ws : stuck) {
        bool ended = false;
        read_numbers(io, *ws, 2s, &ended);
        dropped += ended ? 1 : 0;
    }
    EXPECT_GE(dropped, 1) << "48 MB queued with a budget of 40 MB";
    EXPECT_LE(dropped, 2) << "only as many as needed go";
}

// One message the client never takes in ends the connection at the limit.
TEST(WsQueues, AClientThatStopsReadingIsClosedAtTheWriteLimit) {
    BigAnswers answers(16 << 20);
    LoopServer server({.io_limit = 1s}, answers.handlers());
    asio::io_context io;
    WsStream ws(io);
    open_ws(ws, server.port());
    ping(ws);
    ASSERT_TRUE(answers.wait_for(1));
    std::this_thread::sleep_for(3s);
    std::size_t received = 0;
    EXPECT_TRUE(ends_within(ws.next_layer(), 10s, &received));
    EXPECT_LT(received, std::size_t{16} << 20);
}

// This process's end, on `port`, of the connection whose other end is
// `client`; -1 when it has none.
int server_end_of(tcp::socket& client, unsigned short port) {
    const auto port_of = [](const sockaddr_storage& a) {
        return ntohs(reinterpret_cast<const sockaddr_in&>(a).sin_port);
    };
    const unsigned short client_port = client.local_endpoint().port();
    for (const auto& entry : std::filesystem::directory_iterator("/proc/self/fd")) {
        const int fd = std::atoi(entry.path().filename().c_str());
        sockaddr_storage local{}, peer{};
        socklen_t a = sizeof local, b = sizeof peer;
        if (::getsockname(fd, reinterpret_cast<sockaddr*>(&local), &a) == 0 &&
            ::getpeername(fd, reinterpret_cast<sockaddr*>(&peer), &b) == 0 &&
            local.ss_family == AF_INET && port_of(local) == port && port_of(peer) == client_port)
            return fd;
    }
    return -1;
}

// What the system holds for a client that stopped reading is kept small:
// the server's writes stall within moments, so the client goes at the
// limit after it stopped, not after seconds of filling megabytes first.
TEST(WsQueues, LittleIsHeldForAClientThatStopsReading) {
    if (!std::filesystem::exists("/proc/self/fd"))
        GTEST_SKIP() << "no list of this process's descriptors";
    BigAnswers answers(32 << 10);
    LoopServer server({}, answers.handlers());
    asio::io_context io;
    WsStream ws(io);
    open_ws(ws, server.port());
    // 6.4 MB offered, never read.
    for (int i = 0; i < 200; ++i)
        ping(ws);
    ASSERT_TRUE(answers.wait_for(200));
    const int server_end = server_end_of(ws.next_layer(), server.port());
    ASSERT_GE(server_end, 0);
    int unsent = 0, unread = 0;
    ASSERT_EQ(::ioctl(server_end, SIOCOUTQ, &unsent), 0);
    ASSERT_EQ(::ioctl(ws.next_layer().native_handle(), SIOCINQ, &unread), 0);
    EXPECT_LE(unsent + unread, 1 << 20) << unsent << " bytes unsent, " << unread << " unread";
}

// Every session ends when the server stops: none is kept alive by what it
// owns (its timers, its socket's pending operations).
TEST(WsLifetime, StoppingTheServerEndsEverySession) {
    for (const bool stop_loop : {false, true}) {
        SCOPED_TRACE(stop_loop ? "close, then stop the loop" : "close, the loop goes on");
        std::mutex mutex;
        std::vector<std::weak_ptr<WsPeer>> peers;
        LiveScript ws;
        ws.opened = [&](const std::shared_ptr<WsPeer>& peer) {
            std::lock_guard lock(mutex);
            peers.push_back(peer);
            peer->send(std::make_shared<const std::string>(R"({"n":0})"));
        };
        ws.message = [](const std::shared_ptr<WsPeer>& peer, std::string_view) {
            peer->send(std::make_shared<const std::string>(R"({"n":1})"));
        };
        std::vector<std::unique_ptr<wandrel::testing::WsClient>> clients;
        {
            LoopServer server({}, std::move(ws));
            for (int i = 0; i < 3; ++i) {
                clients.push_back(std::make_unique<wandrel::testing::WsClient>(server.port()));
                ASSERT_TRUE(clients.back()->read().has_value());
            }
            clients[0]->send("ping");
            ASSERT_EQ(server.on_loop([&] { return server.live().client_count(); }), 3u);
            if (stop_loop) {
                server.stop();
            } else {
                server.close_only();
                std::size_t left = 3;
                for (int i = 0; i < 500 && left > 0; ++i) {
                    std::this_thread::sleep_for(10ms);
                    left = server.on_loop([&] { return server.live().client_count(); });
                }
                EXPECT_EQ(left, 0u);
            }
        }
        std::lock_guard lock(mutex);
        ASSERT_EQ(peers.size(), 3u);
        for (const auto& peer : peers)
            EXPECT_TRUE(peer.expired()) << "a session outlived its server";
    }
}

double thread_cpu_seconds(std::thread& thread) {
    clockid_t clock;
    pthread_getcpuclockid(thread.native_handle(), &clock);
    timespec ts{};
    clock_gettime(clock, &ts);
    return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) * 1e-9;
}

// Out of descriptors, the server waits instead of spinning on accept, goes
// on serving what it has, and accepts again once descriptors are free.
TEST(AcceptLoop, OutOfDescriptorsItWaitsAndThenAcceptsAgain) {
    LoopServer server({});
    const std::string request = "POST /api/echo HTTP/1.1\r\nHost: " + server.host() + "\r\n\r\n";
    auto answered = [&](tcp::socket& socket) {
        asio::write(socket, asio::buffer(request));
        set_receive_timeout(socket, 5s);
        beast::flat_buffer buffer;
        http::response<http::string_body> res;
        boost::system::error_code ec;
        http::read(socket, buffer, res, ec);
        return !ec && res.result_int() == 200;
    };
    asio::io_context io;
    tcp::socket kept(io), waiting(io);
    kept.connect({asio::ip::make_address("127.0.0.1"), server.port()});
    ASSERT_TRUE(answered(kept));
    waiting.open(tcp::v4());

    // Fill the descriptor table up to a lowered limit; the old one comes back
    // before anything is checked.
    rlimit old{};
    ::getrlimit(RLIMIT_NOFILE, &old);
    std::vector<int> spare;
    int probe = ::dup(0);
    rlimit low = old;
    low.rlim_cur = static_cast<rlim_t>(probe + 32);
    ::close(probe);
    ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &low), 0);
    for (int fd; (fd = ::dup(0)) >= 0;)
        spare.push_back(fd);
    const int dup_errno = errno;
    // The kernel completes the connection; the server cannot accept it.
    boost::system::error_code connect_ec;
    waiting.connect({asio::ip::make_address("127.0.0.1"), server.port()}, connect_ec);
    std::this_thread::sleep_for(200ms);
    const double before = thread_cpu_seconds(server.thread());
    std::this_thread::sleep_for(1500ms);
    const double spent = thread_cpu_seconds(server.thread()) - before;
    const bool kept_served = answered(kept);
    for (int fd : spare)
        ::close(fd);
    ::setrlimit(RLIMIT_NOFILE, &old);

    EXPECT_EQ(dup_errno, EMFILE);
    ASSERT_FALSE(connect_ec) << connect_ec.message();
    // Spinning takes a whole core, however loaded the machine; waiting takes
    // next to nothing.
    EXPECT_LT(spent, 0.3) << "the accept loop spins";
    EXPECT_TRUE(kept_served) << "the open connection is still served";
    EXPECT_TRUE(answered(waiting)) << "accepts again once descriptors are free";
}

}  // namespace
