// The command-line client, run as its own process against a real server.
#include <gtest/gtest.h>

#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio.hpp>
#include <nlohmann/json.hpp>
#include "tests/server/fake_service.hpp"
#include "tests/support/child_exit.hpp"
#include "tests/support/loopback_ports.hpp"
#include "tests/support/program_run.hpp"

namespace {

namespace fs = std::filesystem;
using wandrel::testing::free_loopback_port;
namespace asio = boost::asio;
using nlohmann::json;

// A child process whose standard output and error are read back.
class Child {
  public:
    Child(const char* exe, std::vector<std::string> args) {
        const wandrel::testing::Spawned child = wandrel::testing::spawn_piped(exe, std::move(args));
        pid_ = child.pid;
        out_fd_ = child.out;
        err_fd_ = child.err;
    }
    ~Child() {
        if (!exited_) {
            ::kill(pid_, SIGKILL);
            ::waitpid(pid_, nullptr, 0);
        }
        ::close(out_fd_);
        ::close(err_fd_);
    }

    // Both outputs to their end, then the exit status (-1 past a few
    // seconds).
    int finish() {
        drain(out_fd_, out_, 3000);
        drain(err_fd_, err_, 3000);
        const int status = wandrel::testing::exit_status_within(pid_, std::chrono::seconds(5));
        exited_ = status != -1;
        return status;
    }

    // The next line of standard output, without its end ("" past a few
    // seconds).
    std::string line() {
        for (int i = 0; i < 500 && out_.find('\n') == std::string::npos; ++i)
            if (!read_some(out_fd_, out_, 10))
                break;
        const auto end = out_.find('\n');
        if (end == std::string::npos)
            return {};
        std::string first = out_.substr(0, end);
        out_.erase(0, end + 1);
        return first;
    }

    // The port a server started with --port 0 serves on; 0 when it never says.
    unsigned short listening_port() {
        for (int i = 0; i < 500; ++i) {
            if (const auto port = wandrel::testing::listening_port_in(err_))
                return *port;
            if (!read_some(err_fd_, err_, 10))
                break;
        }
        return 0;
    }

    void signal(int sig) { ::kill(pid_, sig); }
    const std::string& out() const { return out_; }
    const std::string& err() const { return err_; }

  private:
    // False at the end of the stream.
    static bool read_some(int fd, std::string& into, int wait_ms) {
        pollfd p{fd, POLLIN, 0};
        if (::poll(&p, 1, wait_ms) <= 0)
            return true;
        char buf[4096];
        const ssize_t n = ::read(fd, buf, sizeof buf);
        if (n <= 0)
            return false;
        into.append(buf, static_cast<std::size_t>(n));
        return true;
    }
    static void drain(int fd, std::string& into, int rounds) {
        for (int i = 0; i < rounds && read_some(fd, into, 10); ++i) {
        }
    }

    pid_t pid_ = -1;
    int out_fd_ = -1, err_fd_ = -1;
    std::string out_, err_;
    bool exited_ = false;
};

struct CtlRun {
    int exit = -1;
    std::string out, err;
};

CtlRun ctl(unsigned short port, std::vector<std::string> args) {
    args.insert(args.end(), {"--port", std::to_string(port)});
    Child child(WANDRELCTL_EXE, std::move(args));
    CtlRun run;
    run.exit = child.finish();
    run.out = child.out();
    run.err = child.err();
    return run;
}

// One demo server for all the runs, with its own data and every outside
// service on a port where nothing listens.
class WandrelCtl : public ::testing::Test {
  protected:
    static void SetUpTestSuite() {
        base_ = fs::temp_directory_path() / ("wandrel-ctl-" + std::to_string(::getpid()));
        fs::create_directories(base_ / "root" / "frontend");
        const std::string closed = "http://127.0.0.1:" + std::to_string(free_loopback_port());
        ::setenv("XDG_DATA_HOME", (base_ / "xdg").c_str(), 1);
        ::setenv("WANDREL_ROOT", (base_ / "root").c_str(), 1);
        ::setenv("USBMUXD_SOCKET_ADDRESS", "127.0.0.1:1", 1);
        for (const char* service : {"WANDREL_OSRM_URL", "WANDREL_SIGNING_URL", "WANDREL_DDI_URL"})
            ::setenv(service, closed.c_str(), 1);
        // The place search knows no "Nowhere" and is busy for anything else.
        search_ = new wandrel::testing::FakeService([](const std::string& target) {
            if (target.find("Nowhere") != std::string::npos)
                return wandrel::testing::Scripted{200, "[]"};
            return wandrel::testing::Scripted{503, "busy"};
        });
        ::setenv("WANDREL_NOMINATIM_URL", search_->url().c_str(), 1);
        ::unsetenv("WANDREL_PORT");
        server_ = new Child(WANDREL_SERVER_EXE, {"--demo", "--no-browser", "--port", "0"});
        port_ = server_->listening_port();
        ASSERT_NE(port_, 0) << server_->err();
    }
    static void TearDownTestSuite() {
        delete server_;
        server_ = nullptr;
        delete search_;
        search_ = nullptr;
        fs::remove_all(base_);
    }

    static json state() {
        const CtlRun run = ctl(port_, {"status", "--json"});
        EXPECT_EQ(run.exit, 0) << run.err;
        return json::parse(run.out);
    }

    static inline fs::path base_;
    static inline unsigned short port_ = 0;
    static inline Child* server_ = nullptr;
    static inline wandrel::testing::FakeService* search_ = nullptr;
};

// Each row in order, each against what the rows before it left.
TEST_F(WandrelCtl, EachVerbEndsWithItsStatusAndChangesTheState) {
    struct Row {
        std::vector<std::string> args;
        int exit;
        // In standard output (or standard error for a failure).
        std::string says;
        // Checked on the state afterwards.
        std::function<void(const json&)> then;
        // Said as well, in the same output.
        std::string also_says = {};
    };
    const auto mode_is = [](std::string mode) {
        return [mode](const json& s) { EXPECT_EQ(s["mover"]["mode"], mode); };
    };
    const auto not_moving = [](const json& s) { EXPECT_NE(s["mover"]["mode"], "route"); };
    const auto speed_is = [](double mps) {
        return [mps](const json& s) { EXPECT_NEAR(s["mover"]["speed"].get<double>(), mps, 1e-9); };
    };
    const auto at = [](double lat, double lon) {
        return [lat, lon](const json& s) {
            EXPECT_EQ(s["mover"]["position"], json::array({lat, lon}));
        };
    };
    const auto line_of = [](std::size_t points) {
        return [points](const json& s) {
            EXPECT_EQ(s["mover"]["mode"], "route");
            EXPECT_EQ(s["mover"]["route"].size(), points);
        };
    };
    const std::string tracks = WANDREL_TRACKS_DIR;
    const std::vector<Row> rows{
        {{"status"}, 0, "Mode:     idle", mode_is("idle")},
        {{"phones"}, 0, "demo  Demo iPhone", {}},
        {{"setup"}, 0, "Ready.", {}},
        {{"teleport", "48.85,2.35"}, 0, "Teleported to 48.850000, 2.350000", at(48.85, 2.35)},
        {{"teleport", "48.85,,2.35"}, 2, "Not a position", at(48.85, 2.35)},
        {{"teleport", "95,2.35"}, 2, "Not a position", at(48.85, 2.35)},
        {{"teleport", "-33.85,151.2"}, 0, "Teleported", at(-33.85, 151.2)},
        {{"teleport", "Eiffel Tower"}, 1, "Search unavailable", at(-33.85, 151.2)},
        {{"teleport", "Nowhere at all"},
         1,
         "No place found for \"Nowhere at all\".",
         at(-33.85, 151.2)},
        {{"route", "48.85,2.35", "48.86,2.36", "--speed", "walk"},
         0,
         "On the way",
         mode_is("route")},
        {{"status"}, 0, "Route:    ", mode_is("route")},
        {{"pause"}, 0, "Paused.", [](const json& s) { EXPECT_TRUE(s["mover"]["paused"]); }},
        {{"resume"}, 0, "Resumed.", [](const json& s) { EXPECT_FALSE(s["mover"]["paused"]); }},
        {{"speed", "5"}, 0, "Speed 5.0 km/h", speed_is(5 / 3.6)},
        {{"speed", "fast"}, 0, "Speed 90.0 km/h", speed_is(25)},
        {{"speed", "abc"}, 2, "Not a speed", speed_is(25)},
        {{"speed", "-3"}, 2, "above 0", speed_is(25)},
        {{"route", "48.85,2.35", "48.86,2.36", "--wait", "x"}, 2, "--wait", speed_is(25)},
        {{"stop"}, 0, "Stopped", not_moving},
        {{"play", tracks + "/timed_track.gpx", "--scale", "10"},
         0,
         "On the way along \"Morning walk\": 5 points at the recorded pace x10",
         [&](const json& s) {
             line_of(5)(s);
             EXPECT_EQ(s["mover"]["time_scale"], 10);
         }},
        {{"play", tracks + "/line_and_points.kml", "--speed", "walk"},
         0,
         "On the way along \"Canal walk\": 3 points at 5.0 km/h",
         line_of(3)},
        {{"stop"}, 0, "Stopped", mode_is("teleport")},
        {{"play", tracks + "/unclosed.kml"},
         1,
         "unclosed.kml: That file could not be read: it is not a GPX or KML file.\n",
         mode_is("teleport")},
        {{"play", tracks + "/no-such-file.gpx"}, 1, "Cannot read", mode_is("teleport")},
        {{"play", tracks + "/timed_track.gpx", "--scale", "abc"},
         2,
         "--scale",
         mode_is("teleport")},
        {{"play", tracks + "/timed_track.gpx", "--scale", "11"}, 2, "--scale", mode_is("teleport")},
        {{"play", tracks + "/line_and_points.kml", "--scale", "2"},
         2,
         "no times",
         mode_is("teleport")},
        {{"route", "48.85,2.35", "48.8505,2.35", "--speed", "1000", "--follow"},
         0,
         "Route: 0 %, 56 m left, 1000.0 km/h",
         at(48.8505, 2.35),
         "Arrived at 48.850500, 2.350000."},
        {{"teleport", "5,6", "--follow"}, 0, "The phone is at 5.000000, 6.000000.", at(5, 6)},
        {{"route", "48.85,2.35", "48.86,2.36", "--roads", "foot"}, 1, "road route", not_moving},
        {{"route", "48.85,2.35", "48.86,2.36", "--roads", "boat"}, 2, "boat", not_moving},
        {{"bogus"}, 2, "", {}},
        {{"restore"}, 0, "real position back", {}},
    };
    for (const Row& row : rows) {
        std::string name;
        for (const auto& a : row.args)
            name += a + " ";
        SCOPED_TRACE(name);
        const CtlRun run = ctl(port_, row.args);
        EXPECT_EQ(run.exit, row.exit) << run.out << run.err;
        const std::string& text = row.exit == 0 ? run.out : run.err;
        EXPECT_NE(text.find(row.says), std::string::npos) << text;
        EXPECT_NE(text.find(row.also_says), std::string::npos) << text;
        if (row.exit == 1) {
            EXPECT_EQ(run.err.find("Start it with"), std::string::npos);
        }
        if (row.then)
            row.then(state());
    }
}

TEST_F(WandrelCtl, JsonPrintsTheAnswerAsItIs) {
    for (const std::vector<std::string>& args : {std::vector<std::string>{"status", "--json"},
                                                 {"--json", "phones"},
                                                 {"setup", "--json"},
                                                 {"teleport", "1.5,2.5", "--json"},
                                                 {"stop", "--json"}}) {
        const CtlRun run = ctl(port_, args);
        EXPECT_EQ(run.exit, 0) << args[0] << run.err;
        EXPECT_TRUE(json::accept(run.out)) << args[0] << ": " << run.out;
    }
}

TEST_F(WandrelCtl, ThePhoneGoesInTheBodyOfActions) {
    const CtlRun run = ctl(port_, {"teleport", "3,4", "--phone", "not-attached"});
    EXPECT_EQ(run.exit, 1) << run.out;
    EXPECT_FALSE(run.err.empty());
    EXPECT_NE(state()["mover"]["position"], json::array({3, 4}));
}

TEST_F(WandrelCtl, TakesThePortFromTheEnvironment) {
    ::setenv("WANDREL_PORT", std::to_string(port_).c_str(), 1);
    Child child(WANDRELCTL_EXE, {"phones"});
    EXPECT_EQ(child.finish(), 0) << child.err();
    ::unsetenv("WANDREL_PORT");
    EXPECT_NE(child.out().find("Demo iPhone"), std::string::npos);
}

TEST_F(WandrelCtl, WatchPrintsEachStateAsOneJsonLine) {
    Child watch(WANDRELCTL_EXE, {"watch", "--port", std::to_string(port_)});
    const std::string first = watch.line();
    ASSERT_TRUE(json::accept(first)) << first << watch.err();
    EXPECT_TRUE(json::parse(first)["state"].contains("mover")) << first;
    // A change the next message carries.
    EXPECT_EQ(ctl(port_, {"teleport", "10,20"}).exit, 0);
    // The teleport changes the store too; its notice is not a state.
    std::string second;
    for (int i = 0; i < 20 && second.find("[10.0,20.0]") == std::string::npos; ++i) {
        second = watch.line();
        ASSERT_TRUE(json::accept(second)) << second;
        EXPECT_EQ(json::parse(second).value("type", ""), "state") << second;
    }
    EXPECT_NE(second.find("[10.0,20.0]"), std::string::npos) << second;
    watch.signal(SIGINT);
    EXPECT_EQ(watch.finish(), 128 + SIGINT);
}

TEST_F(WandrelCtl, CtrlCStopsTheRouteItFollows) {
    Child follow(WANDRELCTL_EXE, {"route", "48.85,2.35", "48.86,2.36", "--loop", "--follow",
                                  "--port", std::to_string(port_)});
    EXPECT_NE(follow.line().find("On the way"), std::string::npos) << follow.err();
    // A progress line: the route is under way and followed.
    EXPECT_NE(follow.line().find("Route: "), std::string::npos) << follow.err();
    EXPECT_EQ(state()["mover"]["mode"], "route");
    follow.signal(SIGINT);
    EXPECT_EQ(follow.finish(), 130) << follow.out() << follow.err();
    EXPECT_NE(follow.out().find("Stopped."), std::string::npos) << follow.out();
    EXPECT_EQ(state()["mover"]["mode"], "teleport");
}

TEST(WandrelCtlAlone, AskedForItsUsageOrGivenAnUnknownOptionItStartsNothing) {
    wandrel::testing::expect_usage_and_nothing_started(WANDRELCTL_EXE,
                                                       {"--port", "teleport", "watch"});
}

TEST(WandrelCtlAlone, SaysWandrelIsNotRunningWhereNothingListens) {
    const unsigned short port = free_loopback_port();
    for (const std::vector<std::string>& args :
         {std::vector<std::string>{"status"}, {"teleport", "1,2"}, {"watch"}}) {
        const CtlRun run = ctl(port, args);
        EXPECT_EQ(run.exit, 3) << args[0];
        EXPECT_EQ(run.err, "Wandrel is not running on 127.0.0.1:" + std::to_string(port) +
                               ". Start it with `wandrel` (the window) or `wandrel-server`.\n");
    }
}

}  // namespace
