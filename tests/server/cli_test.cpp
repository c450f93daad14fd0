// The server's command line, run as its own process.
#include <gtest/gtest.h>

#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <optional>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio.hpp>
#include <nlohmann/json.hpp>

#include "test_client.hpp"
#include "tests/device/fake_usbmuxd.hpp"
#include "tests/support/child_process.hpp"
#include "tests/support/loopback_ports.hpp"
#include "tests/support/program_run.hpp"

namespace {

namespace fs = std::filesystem;
using wandrel::testing::accepts_connections;
using wandrel::testing::free_loopback_port;
namespace asio = boost::asio;

// The server as a child process whose standard error is read back.
class ServerProcess {
  public:
    // Standard output goes the same way; `usbmuxd` is where it finds phones
    // (by default nothing listens).
    explicit ServerProcess(std::vector<std::string> args, std::string usbmuxd = "127.0.0.1:1")
        : base_(fs::temp_directory_path() /
                ("wandrel-cli-" + std::to_string(::getpid()) + "-" + std::to_string(count_++))) {
        fs::create_directories(base_ / "root" / "frontend");
        ::setenv("XDG_DATA_HOME", (base_ / "xdg").c_str(), 1);
        ::setenv("WANDREL_ROOT", (base_ / "root").c_str(), 1);
        ::setenv("USBMUXD_SOCKET_ADDRESS", usbmuxd.c_str(), 1);
        child_.emplace(WANDREL_SERVER_EXE, std::move(args),
                       wandrel::testing::ChildStart{.one_pipe = true});
    }
    ~ServerProcess() {
        child_.reset();
        fs::remove_all(base_);
    }

    // Waits for the exit (at most a few seconds) and gives the status.
    int wait_exit() { return child_->wait_exit(); }
    // What it wrote after what was read before, to its end.
    std::string standard_error() { return child_->rest_of_err(); }
    // What it wrote until `text` appears after `from`.
    std::string read_until(const std::string& text, std::size_t from = 0) {
        return child_->err_until(text, from);
    }
    // The port it serves on, started with --port 0; 0 when it never says.
    unsigned short listening_port() { return child_->listening_port(); }

    void signal(int sig) { child_->signal(sig); }
    fs::path data() const { return base_ / "xdg" / "Wandrel"; }

  private:
    static inline int count_ = 0;
    fs::path base_;
    std::optional<wandrel::testing::ChildProcess> child_;
};

TEST(ServerCommandLine, UsageErrorsEndWithStatusTwo) {
    for (std::vector<std::string> args :
         {std::vector<std::string>{"--bogus"}, {"--port", "abc"}, {"--port"}}) {
        ServerProcess server(args);
        EXPECT_EQ(server.wait_exit(), 2) << args[0];
        const std::string err = server.standard_error();
        EXPECT_NE(err.find("--port"), std::string::npos)
            << "the usage goes to standard error: " << err;
    }
}

// Every phone starts with the seed given; one it can't take is a usage error.
TEST(ServerCommandLine, SeedsEveryPhoneWithTheSeedGiven) {
    for (const std::string bad : {"-1", "4294967296", "1.5", "x"}) {
        ServerProcess server({"--demo", "--no-browser", "--port", "0", "--seed", bad});
        EXPECT_EQ(server.wait_exit(), 2) << bad;
        EXPECT_NE(server.read_until("--seed").find("--seed"), std::string::npos) << bad;
    }
    for (const auto& [args, seed] :
         {std::pair{std::vector<std::string>{"--seed", "4294967295"},
                    std::optional<long>(4294967295)},
          std::pair{std::vector<std::string>{"--demo-phones", "2", "--seed", "0"},
                    std::optional<long>(0)},
          std::pair{std::vector<std::string>{}, std::optional<long>()}}) {
        std::vector<std::string> all{"--demo", "--no-browser", "--port", "0"};
        all.insert(all.end(), args.begin(), args.end());
        ServerProcess server(all);
        const unsigned short port = server.listening_port();
        ASSERT_NE(port, 0) << server.read_until("");
        const std::string answer = wandrel::testing::exchange(
            port, "GET /api/state HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port) +
                      "\r\nConnection: close\r\n\r\n");
        const auto state =
            nlohmann::ordered_json::parse(answer.substr(answer.find("\r\n\r\n") + 4));
        if (seed)
            EXPECT_EQ(state["mover"]["seed"], *seed) << answer;
        else
            EXPECT_FALSE(state["mover"].contains("seed")) << answer;
        server.signal(SIGINT);
        EXPECT_EQ(server.wait_exit(), 0);
    }
}

TEST(ServerCommandLine, AskedForItsUsageOrGivenAnUnknownOptionItStartsNothing) {
    wandrel::testing::expect_usage_and_nothing_started(WANDREL_SERVER_EXE,
                                                       {"--demo-phones", "--port", "--check"});
}

TEST(ServerCommandLine, LogsItsAddressAndStopsInOrderOnInterrupt) {
    struct Case {
        bool demo;
        std::string tail;
    };
    for (const Case& c : {Case{true, " (DEMO — no phone)"}, Case{false, " "}}) {
        const unsigned short port = free_loopback_port();
        std::vector<std::string> args{"--no-browser", "--port", std::to_string(port)};
        if (c.demo)
            args.insert(args.begin(), "--demo");
        ServerProcess server(args);
        ASSERT_TRUE(accepts_connections(port));
        server.signal(SIGINT);
        EXPECT_EQ(server.wait_exit(), 0);
        const std::string err = server.standard_error();
        const std::regex line(
            R"(^\d{4}-\d\d-\d\d \d\d:\d\d:\d\d,\d{3} wandrel INFO Wandrel running at http://127\.0\.0\.1:)" +
            std::to_string(port) + std::regex_replace(c.tail, std::regex(R"([()])"), R"(\$&)") +
            "\n");
        EXPECT_TRUE(std::regex_search(err, line)) << err;
    }
}

// Terminated with live clients and a save just acknowledged: a clean exit
// (under the sanitizers, nothing left for the leak check) and the save kept.
TEST(ServerCommandLine, TerminatesCleanlyWithClientsConnected) {
    ServerProcess server({"--demo", "--no-browser", "--port", "0"});
    const unsigned short port = server.listening_port();
    ASSERT_NE(port, 0) << server.read_until("");
    std::vector<std::unique_ptr<wandrel::testing::WsClient>> clients;
    for (int i = 0; i < 3; ++i) {
        clients.push_back(std::make_unique<wandrel::testing::WsClient>(port));
        clients.back()->read();
    }
    const std::string body = R"({"lat":1,"lon":2,"label":"kept"})";
    const std::string answer = wandrel::testing::exchange(
        port, "POST /api/favourites HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port) +
                  "\r\nContent-Type: application/json\r\nContent-Length: " +
                  std::to_string(body.size()) + "\r\nConnection: close\r\n\r\n" + body);
    ASSERT_EQ(wandrel::testing::status_of(answer), 200u) << answer;
    server.signal(SIGTERM);
    EXPECT_EQ(server.wait_exit(), 0) << server.standard_error();
    EXPECT_NE(wandrel::testing::read_file(server.data() / "store.json").find("kept"),
              std::string::npos);
}

TEST(ServerCommandLine, PortZeroLogsThePortBoundAndTheLogLevelFollowsItsSetting) {
    for (const char* level : {"debug", "info"}) {
        ::setenv("WANDREL_LOG", level, 1);
        ServerProcess server({"--demo", "--no-browser", "--port", "0"});
        ::unsetenv("WANDREL_LOG");
        const std::string err = server.read_until("running at");
        std::smatch found;
        ASSERT_TRUE(
            std::regex_search(err, found, std::regex(R"(running at http://127\.0\.0\.1:(\d+) )")))
            << err;
        const int port = std::stoi(found[1]);
        EXPECT_NE(port, 0) << "the port bound, not the one asked for";
        EXPECT_TRUE(accepts_connections(static_cast<unsigned short>(port)));
        server.signal(SIGINT);
        EXPECT_EQ(server.wait_exit(), 0);
        EXPECT_EQ(err.find(" wandrel DEBUG ") != std::string::npos, std::string(level) == "debug")
            << level << ": " << err;
    }
}

// Where no browser can be opened, one line says where to open the page,
// and nothing the opener says reaches the log.
TEST(ServerCommandLine, WithoutABrowserItSaysWhereToOpenThePage) {
    const fs::path bin =
        fs::temp_directory_path() / ("wandrel-opener-" + std::to_string(::getpid()));
    fs::create_directories(bin / "none");
    const fs::path called = bin / "called";
    std::ofstream(bin / "xdg-open") << "#!/bin/sh\nfor i in 1 2 3; do echo 'xdg-open: no method "
                                       "available'; echo 'xdg-open: failed' >&2; done\n: > '"
                                    << called.string() << "'\nexit 3\n";
    fs::permissions(bin / "xdg-open", fs::perms::owner_all);
    struct Case {
        std::string name;
        const char* display;  // null: none
        fs::path path;
        bool opener_runs;
    };
    const Case cases[] = {
        {"no display", nullptr, bin, false},
        {"an opener that finds no browser", ":99", bin, true},
        {"no opener", ":99", bin / "none", false},
    };
    // The test's own environment is given back at the end.
    std::vector<std::pair<const char*, std::optional<std::string>>> saved;
    for (const char* name : {"PATH", "DISPLAY", "WAYLAND_DISPLAY"}) {
        const char* value = std::getenv(name);
        saved.emplace_back(name, value ? std::optional<std::string>(value) : std::nullopt);
    }
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        fs::remove(called);
        ::unsetenv("WAYLAND_DISPLAY");
        if (c.display)
            ::setenv("DISPLAY", c.display, 1);
        else
            ::unsetenv("DISPLAY");
        ::setenv("PATH", c.path.c_str(), 1);
        ServerProcess server({"--demo", "--port", "0"});
        ::setenv("PATH", saved[0].second.value_or("").c_str(), 1);
        const std::string url = "http://127.0.0.1:" + std::to_string(server.listening_port());
        std::string err = server.read_until("in a web browser");
        std::this_thread::sleep_for(std::chrono::milliseconds(300));
        server.signal(SIGINT);
        EXPECT_EQ(server.wait_exit(), 0);
        err += server.standard_error();
        std::vector<std::string> lines;
        for (std::size_t at = 0, end; (end = err.find('\n', at)) != std::string::npos; at = end + 1)
            lines.push_back(err.substr(at, end - at));
        ASSERT_EQ(lines.size(), 2u) << err;
        EXPECT_NE(lines[0].find("running at " + url), std::string::npos) << err;
        EXPECT_TRUE(lines[1].ends_with(" INFO Open " + url + " in a web browser to use Wandrel"))
            << err;
        EXPECT_EQ(fs::exists(called), c.opener_runs);
    }
    for (const auto& [name, value] : saved)
        value ? ::setenv(name, value->c_str(), 1) : ::unsetenv(name);
    fs::remove_all(bin);
}

TEST(ServerCommandLine, PortInUseEndsWithAFailure) {
    asio::io_context io;
    asio::ip::tcp::acceptor taken(io, {asio::ip::make_address("127.0.0.1"), 0});
    ServerProcess server(
        {"--demo", "--no-browser", "--port", std::to_string(taken.local_endpoint().port())});
    EXPECT_EQ(server.wait_exit(), 1);
    EXPECT_NE(server.standard_error().find("Could not serve"), std::string::npos);
}

// --check walks a phone's set-up and says, for people and by its status,
// whether the phone can be moved.
TEST(ServerCommandLine, CheckReportsWhatThePhoneStillNeeds) {
    using wandrel::testing::FakePhone;
    wandrel::testing::FakeUsbmuxd usbmuxd;
    struct Case {
        std::string name;
        std::vector<std::string> args;
        bool usbmuxd_up;
        std::vector<FakePhone> phones;
        int status;
        std::vector<std::string> lines;
    };
    const Case cases[] = {
        {"no usbmuxd", {"--check"}, false, {}, 1, {"[failed] usbmuxd reachable", "sudo apt"}},
        {"no phone",
         {"--check"},
         true,
         {},
         1,
         {"[ok] usbmuxd reachable", "[to do] iPhone plugged in"}},
        {"not trusted",
         {"--check"},
         true,
         {{.serial = "A", .session_error = "InvalidHostID"}},
         1,
         {"[ok] iPhone plugged in", "[to do] Paired and trusted", "tap Trust"}},
        {"first time on iOS 16",
         {"--check"},
         true,
         {{.serial = "A", .ios = "16.7.2", .developer_mode = false}},
         1,
         {"[to do] Developer Mode on", "Show Developer Mode in Settings",
          "[to do] Developer disk image", "Get the disk image"}},
        {"ready",
         {"--check"},
         true,
         {{.serial = "A", .ios = "16.7.2", .image_mounted = true}},
         0,
         {"[ok] Developer Mode on", "[ok] Developer disk image", "Ready"}},
        {"demo", {"--check", "--demo"}, false, {}, 0, {"demo"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        usbmuxd.set_phones(c.phones);
        ServerProcess server(c.args, c.usbmuxd_up ? usbmuxd.address() : "127.0.0.1:1");
        EXPECT_EQ(server.wait_exit(), c.status);
        const std::string out = server.standard_error();
        for (const auto& line : c.lines)
            EXPECT_NE(out.find(line), std::string::npos) << line << " in:\n" << out;
    }
}

}  // namespace
