// The command-line client, run as its own process against a real server.
#include <gtest/gtest.h>

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <functional>
#include <string>
#include <thread>
#include <tuple>
#include <vector>

#include <boost/asio.hpp>
#include <nlohmann/json.hpp>
#include "backend/ctl/commands.hpp"
#include "tests/server/fake_service.hpp"
#include "tests/support/child_process.hpp"
#include "tests/support/loopback_listener.hpp"
#include "tests/support/loopback_ports.hpp"
#include "tests/support/program_run.hpp"

namespace {

namespace fs = std::filesystem;
using wandrel::testing::free_loopback_port;
namespace asio = boost::asio;
using nlohmann::json;

// A child process whose standard output and error are read back.
using Child = wandrel::testing::ChildProcess;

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
        {{"pause"}, 1, "Already paused.", [](const json& s) { EXPECT_TRUE(s["mover"]["paused"]); }},
        {{"resume"}, 0, "Resumed.", [](const json& s) { EXPECT_FALSE(s["mover"]["paused"]); }},
        {{"resume"}, 1, "Not paused", [](const json& s) { EXPECT_FALSE(s["mover"]["paused"]); }},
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
        // Not the recorded pace played meanwhile: the speed setting.
        {{"route", "48.85,2.35", "48.86,2.36"}, 0, "On the way", speed_is(25)},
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
        // Nothing moves now: these would do nothing.
        {{"pause"}, 1, "Nothing is moving: there is nothing to pause.", not_moving},
        {{"resume"}, 1, "Nothing is moving", not_moving},
        {{"stop"}, 1, "Nothing is moving: there is nothing to stop.", not_moving},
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
                                                 {"restore", "--json"}}) {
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

TEST_F(WandrelCtl, WatchWithATimeoutEndsWithItsOwnStatusAtTheDeadline) {
    Child watch(WANDRELCTL_EXE, {"watch", "--timeout", "0.5", "--port", std::to_string(port_)});
    EXPECT_TRUE(json::accept(watch.line())) << watch.err();
    EXPECT_EQ(watch.finish(), 4) << watch.err();
    EXPECT_EQ(watch.err(), "Watched for the time allowed (--timeout).\n");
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

// Each line of standard output as JSON, those read before and the rest up to
// the end; a line that is no JSON fails the test.
std::vector<json> json_lines(std::vector<std::string> lines, const std::string& rest) {
    std::size_t from = 0;
    for (std::size_t end; (end = rest.find('\n', from)) != std::string::npos; from = end + 1)
        lines.push_back(rest.substr(from, end - from));
    EXPECT_EQ(from, rest.size()) << "an unfinished line: " << rest.substr(from);
    std::vector<json> parsed;
    for (const auto& line : lines) {
        EXPECT_TRUE(json::accept(line)) << line;
        parsed.push_back(json::parse(line, nullptr, false));
    }
    return parsed;
}

// A route followed with --json, ended each way it can end: every line is
// one JSON object, the progress lines say how far, the last how it ended.
TEST_F(WandrelCtl, FollowWithJsonPrintsALineAStateAndALastOneOnHowItEnded) {
    const std::string port = std::to_string(port_);
    struct Row {
        const char* name;
        std::vector<std::string> args;
        // Done to the follow once it printed its first line.
        std::function<void(Child&)> then;
        int exit;
        json end;
    };
    const std::vector<Row> rows{
        {"arrived",
         {"route", "48.85,2.35", "48.8505,2.35", "--speed", "100"},
         {},
         0,
         {{"end", "arrived"}, {"position", {48.8505, 2.35}}}},
        {"stopped elsewhere",
         {"route", "48.85,2.35", "48.86,2.36", "--loop"},
         [&](Child&) { EXPECT_EQ(ctl(port_, {"stop"}).exit, 0); },
         1,
         {{"end", "failed"}, {"error", "The route was stopped before its end."}}},
        {"Ctrl+C",
         {"route", "48.85,2.35", "48.86,2.36", "--loop"},
         [](Child& follow) { follow.signal(SIGINT); },
         130,
         {{"end", "stopped"}}},
        {"out of time",
         {"route", "48.85,2.35", "48.86,2.36", "--loop", "--timeout", "1"},
         {},
         4,
         {{"end", "timeout"},
          {"error", "Not done within the time allowed (--timeout); what was started goes on."}}},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        std::vector<std::string> args = row.args;
        args.insert(args.end(), {"--follow", "--json", "--port", port});
        Child follow(WANDRELCTL_EXE, args);
        std::vector<std::string> read{follow.line()};
        if (row.then)
            row.then(follow);
        EXPECT_EQ(follow.finish(), row.exit) << follow.err();
        const std::vector<json> lines = json_lines(read, follow.out());
        ASSERT_GE(lines.size(), 2u) << follow.out();
        EXPECT_EQ(lines.back(), row.end);
        for (std::size_t i = 0; i + 1 < lines.size(); ++i) {
            const json& line = lines[i];
            EXPECT_GE(line.value("progress", -1.0), 0.0) << line;
            EXPECT_LE(line.value("progress", 2.0), 1.0) << line;
            EXPECT_TRUE(line["left_m"].is_number()) << line;
            EXPECT_TRUE(line["eta_s"].is_number()) << line;
            EXPECT_EQ(line["position"].size(), 2u) << line;
        }
        // A route that went on past the deadline is stopped for the next row.
        if (state()["mover"]["mode"] == "route") {
            EXPECT_EQ(ctl(port_, {"stop"}).exit, 0);
        }
    }
}

TEST_F(WandrelCtl, SeveralPhonesFollowListAndAreWaitedFor) {
    Child server(WANDREL_SERVER_EXE, {"--demo-phones", "3", "--no-browser", "--port", "0"});
    const unsigned short port = server.listening_port();
    ASSERT_NE(port, 0) << server.err();
    // demo-2 is attached, not in use: a wait for it runs out of time.
    CtlRun run = ctl(port, {"wait", "--phone", "demo-2", "--timeout", "0.5"});
    EXPECT_EQ(run.exit, 4) << run.out << run.err;
    EXPECT_NE(run.err.find("demo-2 was not connected"), std::string::npos) << run.err;
    Child waiting(WANDRELCTL_EXE,
                  {"wait", "--phone", "demo-2", "--timeout", "30", "--port", std::to_string(port)});
    EXPECT_EQ(ctl(port, {"connect", "demo-2"}).exit, 0);
    EXPECT_EQ(waiting.finish(), 0) << waiting.err();
    EXPECT_EQ(waiting.out(), "Demo iPhone 2 is connected.\n");

    struct Row {
        std::vector<std::string> args;
        int exit;
        std::string says;
    };
    const std::vector<Row> rows{
        {{"wait", "--connected"}, 0, "is connected."},
        {{"follow", "demo", "--phone", "demo-2"}, 0, "Following demo."},
        {{"phones"}, 0, "* demo-2  Demo iPhone 2  iOS demo  USB  in use, current, follows demo\n"},
        {{"phones"}, 0, "  demo  Demo iPhone  iOS demo  USB  in use\n"},
        {{"phones"}, 0, "  demo-3  Demo iPhone 3  iOS demo  USB\n"},
        {{"follow", "demo-2", "--phone", "demo"}, 1, "That phone follows another one"},
        {{"follow", "--stop", "--phone", "demo-2"}, 0, "Following no other phone now."},
        {{"follow", "--stop", "--phone", "demo-2"}, 1, "follows no other"},
        {{"follow"}, 2, ""},
        {{"follow", "demo", "--stop"}, 2, ""},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.args[0] + " " + (row.args.size() > 1 ? row.args[1] : ""));
        run = ctl(port, row.args);
        EXPECT_EQ(run.exit, row.exit) << run.out << run.err;
        EXPECT_NE((row.exit == 0 ? run.out : run.err).find(row.says), std::string::npos)
            << run.out << run.err;
    }
    run = ctl(port, {"phones", "--json"});
    ASSERT_EQ(run.exit, 0) << run.err;
    const json phones = json::parse(run.out);
    ASSERT_EQ(phones.size(), 3u);
    for (const auto& [udid, in_use, current] :
         {std::tuple{"demo", true, false}, {"demo-2", true, true}, {"demo-3", false, false}}) {
        const auto phone = std::find_if(phones.begin(), phones.end(),
                                        [&](const json& p) { return p["udid"] == udid; });
        ASSERT_NE(phone, phones.end()) << udid;
        EXPECT_EQ((*phone)["in_use"], in_use) << udid;
        EXPECT_EQ((*phone)["current"], current) << udid;
        EXPECT_EQ((*phone)["name"].is_string(), true) << udid;
    }
}

// A server of the test's own, stopped (SIGSTOP) and then killed: no verb
// waits for ever, and a server gone mid-route is not a failed route.
TEST_F(WandrelCtl, AServerThatStopsAnsweringOrGoesAwayIsNeitherWaitedForNorAFailure) {
    Child server(WANDREL_SERVER_EXE, {"--demo", "--no-browser", "--port", "0"});
    const unsigned short port = server.listening_port();
    ASSERT_NE(port, 0) << server.err();
    server.signal(SIGSTOP);
    for (const std::vector<std::string>& args :
         {std::vector<std::string>{"status"}, {"wait"}, {"route", "1,2", "1.1,2", "--follow"}}) {
        std::vector<std::string> timed = args;
        timed.insert(timed.end(), {"--timeout", "0.3"});
        const CtlRun run = ctl(port, timed);
        EXPECT_EQ(run.exit, 4) << args[0] << run.out << run.err;
    }
    server.signal(SIGCONT);
    EXPECT_EQ(ctl(port, {"wait"}).exit, 0);

    Child follow(WANDRELCTL_EXE, {"route", "48.85,2.35", "48.86,2.36", "--follow", "--json",
                                  "--port", std::to_string(port)});
    std::vector<std::string> read{follow.line()};
    server.signal(SIGKILL);
    EXPECT_EQ(follow.finish(), 3) << follow.out() << follow.err();
    const std::vector<json> lines = json_lines(read, follow.out());
    ASSERT_FALSE(lines.empty());
    EXPECT_EQ(lines.back().value("end", ""), "lost") << follow.out();
    EXPECT_EQ(ctl(port, {"status"}).exit, 3);
}

// Without a phone: a position the Mover keeps but never sent, and the
// failure texts the client prints.
TEST_F(WandrelCtl, WithoutAPhoneItSaysThePositionWasNotSentAndPrintsNoKindOfFailure) {
    Child server(WANDREL_SERVER_EXE, {"--no-browser", "--port", "0"});
    const unsigned short port = server.listening_port();
    ASSERT_NE(port, 0) << server.err();
    EXPECT_EQ(ctl(port, {"teleport", "48.8584,2.2945"}).exit, 1);
    const CtlRun connect = ctl(port, {"connect"});
    EXPECT_EQ(connect.exit, 1);
    EXPECT_EQ(connect.err.rfind("Can't reach usbmuxd.", 0), 0u) << connect.err;
    CtlRun run = ctl(port, {"status"});
    EXPECT_EQ(run.exit, 1) << run.out;
    EXPECT_NE(run.out.find("Position: 48.858400, 2.294500 (not sent: no phone is connected)\n"),
              std::string::npos)
        << run.out;
    EXPECT_NE(run.out.find("Error:    Can't reach usbmuxd."), std::string::npos) << run.out;
    // The state as the API has it, its texts as they are.
    run = ctl(port, {"status", "--json"});
    EXPECT_EQ(run.exit, 1);
    const json state = json::parse(run.out);
    EXPECT_EQ(state["device"]["error"].get<std::string>().rfind("RuntimeError: Can't reach", 0),
              0u);
}

TEST(WandrelCtlAlone, PrintsFailuresWithoutTheirKind) {
    const std::pair<const char*, const char*> rows[] = {
        {"RuntimeError: Can't reach usbmuxd.", "Can't reach usbmuxd."},
        {"Lost the phone connection: DeviceError: the cable",
         "Lost the phone connection: the cable"},
        {"NotTrustedError: Error: no", "no"},
        {"That iPhone is not connected.", "That iPhone is not connected."},
        {"--wait: not a number", "--wait: not a number"},
        {"Notice: Error codes: RuntimeError", "Notice: Error codes: RuntimeError"},
        {"iOS 17.2 needs: Error", "iOS 17.2 needs: Error"},
    };
    for (const auto& [text, printed] : rows)
        EXPECT_EQ(wandrel::ctl::without_kind(text), printed) << text;
}

TEST(WandrelCtlAlone, NoVerbWaitsForAServerThatAcceptsAndNeverAnswers) {
    wandrel::testing::LoopbackListener silent([](int fd) {
        char buf[4096];
        while (::read(fd, buf, sizeof buf) > 0) {
        }
    });
    const std::vector<std::vector<std::string>> verbs{{"status"},
                                                      {"phones"},
                                                      {"teleport", "1,2"},
                                                      {"pause"},
                                                      {"stop"},
                                                      {"watch"},
                                                      {"wait"},
                                                      {"follow", "x"},
                                                      {"wait", "--connected"},
                                                      {"route", "1,2", "3,4", "--follow"}};
    for (const auto& args : verbs) {
        std::vector<std::string> timed = args;
        timed.insert(timed.end(), {"--timeout", "0.3"});
        const CtlRun run = ctl(silent.port(), timed);
        EXPECT_EQ(run.exit, 4) << args[0] << run.out << run.err;
        EXPECT_NE(run.err.find("127.0.0.1:" + std::to_string(silent.port())), std::string::npos)
            << args[0] << run.err;
    }
}

TEST(WandrelCtlAlone, AskedForItsUsageOrGivenAnUnknownOptionItStartsNothing) {
    // The usage tells the exit statuses, the time limit among them.
    wandrel::testing::expect_usage_and_nothing_started(
        WANDRELCTL_EXE, {"--port", "teleport", "watch", "wait", "follow", "--timeout",
                         "3 Wandrel is not running", "4 the time allowed ran out"});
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
