#include "backend/device/bridge.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include <boost/asio.hpp>
#include <nlohmann/json.hpp>

#include "backend/common/log.hpp"
#include "backend/device/failure.hpp"
#include "backend/device/wire/byte_stream.hpp"
#include "tests/device/scripted_library.hpp"
#include "tests/support/manual_sleeps.hpp"
#include "tests/support/run_to_completion.hpp"

namespace {

namespace asio = boost::asio;
using asio::awaitable;
using namespace wandrel::device;

using wandrel::testing::fails_with;
using wandrel::testing::ScriptedLibrary;

class BridgeTest : public ::testing::Test {
  protected:
    BridgeTest() {
        lib->bridge = &bridge;
        bridge.on_change([this] { changes.push_back(seen(bridge)); });
        bridge.set_hold_sleep([this] { return intervals.sleep(); });
        bridge.set_reopen_pause([this] { return pauses.sleep(); });
    }

    // The bridge's state in one line: status, then the session and the error if any.
    static std::string seen(const Bridge& b) {
        std::string line(b.status_text());
        if (b.session())
            line += " [" + b.session()->udid + "]";
        if (b.error())
            line += " ! " + *b.error();
        return line;
    }

    // Every test here leaves the loop idle once its operation is done, so
    // finishing the task is finishing the work.
    template <typename T>
    T run(awaitable<T> op) {
        return wandrel::testing::run_to_completion(io, std::move(op));
    }

    std::string failure_of(awaitable<void> op) {
        try {
            run(std::move(op));
        } catch (const std::exception& e) {
            return e.what();
        }
        return "(no failure)";
    }

    awaitable<void> connect_to(std::optional<std::string> udid = std::nullopt) {
        co_await bridge.connect(std::move(udid));
    }

    std::vector<std::string> steps_since(std::size_t from) const {
        return {lib->journal.begin() + static_cast<long>(from), lib->journal.end()};
    }

    // Lets one hold interval pass, and runs what it set going.
    void pass_interval() {
        intervals.pass();
        io.restart();
        io.poll();
    }

    asio::io_context io;
    // The hold's intervals pass only when a test says so.
    wandrel::testing::ManualSleeps intervals{io.get_executor()};
    // So do the pauses before a dropped session is opened again.
    wandrel::testing::ManualSleeps pauses{io.get_executor()};
    std::shared_ptr<ScriptedLibrary> lib = std::make_shared<ScriptedLibrary>(io);
    Bridge bridge{io.get_executor(), lib};
    std::vector<std::string> changes;  // seen() at each call of the listener
};

TEST_F(BridgeTest, ListingKeepsTheFirstEntryOfASerialAndMarksPhonesItCannotAsk) {
    lib->phones = {{.serial = "A", .connection = "USB"},
                   {.serial = "B", .connection = "Network", .query_fails = true},
                   {.serial = "A", .connection = "Network"},
                   {.serial = "C", .name = "", .ios = "18.1", .model = ""}};
    testing::internal::CaptureStderr();
    const auto phones = run(bridge.list_devices());
    const std::string logged = testing::internal::GetCapturedStderr();
    ASSERT_EQ(phones.size(), 3u);
    EXPECT_EQ(phones[0], (DeviceInfo{"A", "Ann's iPhone", "16.7.2", "iPhone12,1", "USB"}));
    EXPECT_EQ(phones[1], (DeviceInfo{"B", "iPhone (tap Trust on the phone)", "?", "", "Network"}));
    EXPECT_EQ(phones[2], (DeviceInfo{"C", "iPhone", "18.1", "", "USB"}));
    EXPECT_NE(logged.find(" wandrel.device WARNING could not query B: lockdown query failed\n"),
              std::string::npos)
        << logged;
    // Every client opened is closed again, failed query or not.
    for (std::string serial : {"A", "B", "C"})
        EXPECT_EQ(std::count(lib->journal.begin(), lib->journal.end(), "lockdown.close " + serial),
                  1);
    EXPECT_EQ(
        phones[0].as_dict().dump(),
        R"({"udid":"A","name":"Ann's iPhone","ios":"16.7.2","model":"iPhone12,1","connection":"USB"})");
}

TEST_F(BridgeTest, VersionDecidesTheOpening) {
    struct Case {
        std::string ios, opening;
    };
    const Case cases[] = {
        {"16.7.2", "legacy"},  {"17", "legacy"},   {"17.0", "refused"},  {"17.3", "refused"},
        {"17.3.1", "refused"}, {"17.4", "modern"}, {"17.4.1", "modern"}, {"18.0", "modern"},
    };
    for (const auto& c : cases) {
        lib->phones = {{.serial = "P", .ios = c.ios}};
        lib->journal.clear();
        const std::string failure = failure_of(connect_to());
        const auto& j = lib->journal;
        const bool legacy = std::count(j.begin(), j.end(), "simulatelocation.start") == 1;
        const bool modern = std::count(j.begin(), j.end(), "tunnel.open") == 1;
        const std::string opening = legacy ? "legacy" : modern ? "modern" : "refused";
        EXPECT_EQ(opening, c.opening) << c.ios;
        if (c.opening == "refused") {
            EXPECT_EQ(failure,
                      "RuntimeError: iOS " + c.ios +
                          " needs an admin-rights tunnel (iOS 17.0–17.3). Update the phone "
                          "to 17.4 or newer, or run `make demo` to try Wandrel without the "
                          "phone — see README.");
            EXPECT_EQ(bridge.status_text(), "error");
        } else {
            EXPECT_EQ(failure, "(no failure)");
            EXPECT_EQ(bridge.status_text(), "connected");
            EXPECT_EQ(bridge.session()->ios, c.ios);
        }
        run(bridge.disconnect());
    }
}

TEST_F(BridgeTest, FailedConnectLeavesItsAdviceInErrorAndStatus) {
    struct Case {
        std::string what;
        std::function<void(ScriptedLibrary&)> script;
        std::optional<std::string> udid;
        std::string text;
    };
    const Case cases[] = {
        {"usbmuxd down",
         [](auto& l) { l.usbmuxd_down = true; },
         {},
         std::string("RuntimeError: ") + USBMUXD_UNREACHABLE},
        {"no phone",
         [](auto& l) { l.phones.clear(); },
         {},
         "RuntimeError: No iPhone found. Plug it in with a data cable and unlock it."},
        {"phone gone", [](auto&) {}, "Z", "RuntimeError: That device isn't connected any more."},
        {"not trusted",
         [](auto& l) { l.phones[0].query_fails = true; },
         {},
         "Tap 'Trust' on the iPhone, enter its passcode, then retry."},
        {"locked during mount",
         [](auto& l) {
             l.fail["mount"] = fails_with(FailureKind::password_required, "device locked");
         },
         {},
         "Unlock the iPhone and try again."},
        {"no developer mode",
         [](auto& l) {
             l.fail["simulatelocation.start"] = fails_with(FailureKind::developer_mode, "");
         },
         {},
         "Turn on Developer Mode on the iPhone: Settings → Privacy & Security → Developer Mode, "
         "then reboot."},
    };
    for (const auto& c : cases) {
        lib = std::make_shared<ScriptedLibrary>(io);
        lib->phones = {{.serial = "A"}};
        Bridge fresh{io.get_executor(), lib};
        c.script(*lib);
        testing::internal::CaptureStderr();
        EXPECT_EQ(failure_of([&]() -> awaitable<void> { co_await fresh.connect(c.udid); }()),
                  c.text)
            << c.what;
        testing::internal::GetCapturedStderr();
        EXPECT_EQ(fresh.status_text(), "error") << c.what;
        EXPECT_EQ(fresh.error(), c.text) << c.what;
        EXPECT_EQ(fresh.session(), nullptr) << c.what;
    }
}

TEST_F(BridgeTest, LegacyOpeningIgnoresAMountedImageAndClosesTheClientOnFailure) {
    lib->phones = {{.serial = "A"}};
    lib->fail["mount"] = [] { throw AlreadyMountedError("image is already mounted"); };
    run(connect_to());
    EXPECT_EQ(bridge.status_text(), "connected");
    EXPECT_EQ(lib->status_at["mount"], "mounting developer image");
    run(bridge.set_location(1.5, -2.25));
    EXPECT_EQ(lib->fixes.back(), (std::array<double, 2>{1.5, -2.25}));
    EXPECT_EQ(bridge.session()->last_fix, (std::array<double, 2>{1.5, -2.25}));

    lib->fail["mount"] = fails_with(FailureKind::not_trusted, "");
    const std::size_t from = lib->journal.size();
    EXPECT_EQ(failure_of(connect_to("A")), "(no failure)") << "the open session is reused";
    run(bridge.disconnect());
    EXPECT_EQ(failure_of(connect_to("A")),
              "Tap 'Trust' on the iPhone, enter its passcode, then retry.");
    const auto steps = steps_since(from);
    EXPECT_EQ(steps.back(), "lockdown.close A");
    EXPECT_EQ(std::count(steps.begin(), steps.end(), "simulatelocation.start"), 0);
}

TEST_F(BridgeTest, ModernOpeningMountsBeforeItOpensTheTunnel) {
    lib->phones = {{.serial = "M", .ios = "17.4.1"}};
    const auto info = run(bridge.connect());
    EXPECT_EQ(info.udid, "M");
    // One client describes the phone, mounts the image and starts the
    // tunnel; it stays open as long as the tunnel.
    EXPECT_EQ(lib->journal, (std::vector<std::string>{"lockdown.open M", "mount", "tunnel.open",
                                                      "instruments.enter", "location.enter"}));
    EXPECT_EQ(lib->status_at["mount"], "mounting developer image");
    EXPECT_EQ(lib->status_at["tunnel.open"], "opening tunnel");
    EXPECT_EQ(lib->status_at["instruments.enter"], "starting location service");
    EXPECT_EQ(lib->status_at["location.enter"], "starting location service");
    EXPECT_EQ(bridge.status_text(), "connected");
    EXPECT_EQ(bridge.error(), std::nullopt);

    const std::size_t from = lib->journal.size();
    run(bridge.disconnect());
    EXPECT_EQ(steps_since(from),
              (std::vector<std::string>{"location.clear", "location.leave", "instruments.leave",
                                        "tunnel.close", "lockdown.close M"}));
    EXPECT_EQ(bridge.status_text(), "idle");
}

// A phone the personalized image does not list gets nothing mounted over
// lockdown: the image goes in through the tunnel, before the instruments.
TEST_F(BridgeTest, ACryptexRouteInstallsTheImageInsideTheTunnelBeforeTheInstruments) {
    lib->phones = {{.serial = "N", .ios = "26.0", .route = ImageRoute::cryptex}};
    run(bridge.connect());
    auto steps = lib->journal;
    std::erase_if(steps, [](const std::string& s) { return s.starts_with("lockdown."); });
    EXPECT_EQ(steps, (std::vector<std::string>{"mount", "tunnel.open", "tunnel.install_image",
                                               "instruments.enter", "location.enter"}));
    EXPECT_EQ(lib->status_at["tunnel.install_image"], "mounting developer image");
    EXPECT_EQ(bridge.status_text(), "connected");

    // A failed install closes the tunnel it was made in.
    run(bridge.disconnect());
    lib->fail["tunnel.install_image"] = fails_with(FailureKind::device, "cryptexd refused install");
    const std::size_t from = lib->journal.size();
    EXPECT_NE(failure_of(connect_to()).find("cryptexd refused install"), std::string::npos);
    steps = steps_since(from);
    ASSERT_GE(steps.size(), 2u);
    EXPECT_EQ(steps[steps.size() - 2], "tunnel.close");
    EXPECT_EQ(steps.back(), "lockdown.close N") << "its client after it";
    EXPECT_EQ(std::count(steps.begin(), steps.end(), "instruments.enter"), 0);
}

TEST_F(BridgeTest, ModernFailureUndoesWhatWasOpenedLastFirst) {
    lib->phones = {{.serial = "M", .ios = "18.0"}};
    lib->fail["location.enter"] = fails_with(FailureKind::developer_mode, "");
    lib->fail["instruments.leave"] = fails_with(FailureKind::device, "socket closed");
    const std::size_t from = lib->journal.size();
    testing::internal::CaptureStderr();
    wandrel::logging::set_threshold(wandrel::logging::Level::debug);
    const std::string failure = failure_of(connect_to());
    wandrel::logging::set_threshold(wandrel::logging::Level::info);
    const std::string logged = testing::internal::GetCapturedStderr();
    EXPECT_EQ(failure,
              "Turn on Developer Mode on the iPhone: Settings → Privacy & Security → "
              "Developer Mode, then reboot.");
    auto steps = steps_since(from);
    std::erase_if(steps, [](const std::string& s) { return s.starts_with("lockdown."); });
    EXPECT_EQ(steps,
              (std::vector<std::string>{"mount", "tunnel.open", "instruments.enter",
                                        "location.enter", "instruments.leave", "tunnel.close"}));
    EXPECT_NE(logged.find(" wandrel.device DEBUG closer failed: socket closed\n"),
              std::string::npos)
        << logged;
    EXPECT_EQ(bridge.status_text(), "error");

    // A refused image: its client is closed and no tunnel is opened.
    lib->fail.clear();
    lib->fail["mount"] = fails_with(FailureKind::password_required, "device locked");
    const std::size_t before_mount = lib->journal.size();
    EXPECT_EQ(failure_of(connect_to()), "Unlock the iPhone and try again.");
    steps = steps_since(before_mount);
    EXPECT_EQ(std::count(steps.begin(), steps.end(), "tunnel.open"), 0);
    EXPECT_EQ(steps.back(), "lockdown.close M");
}

TEST_F(BridgeTest, ConnectReusesTheOpenSessionOrSwitchesPhones) {
    lib->phones = {{.serial = "A"}, {.serial = "B", .ios = "17.5"}};
    run(connect_to("A"));
    auto first = bridge.session();
    changes.clear();  // a reuse changes nothing, so the listener stays silent

    for (std::optional<std::string> again :
         {std::optional<std::string>{}, std::optional<std::string>{"A"}}) {
        const std::size_t from = lib->journal.size();
        const auto info = run(bridge.connect(again));
        EXPECT_EQ(info.name, "Ann's iPhone");
        EXPECT_EQ(bridge.session(), first);
        auto steps = steps_since(from);
        EXPECT_EQ(std::count(steps.begin(), steps.end(), "mount"), 0) << "nothing is reopened";
    }
    EXPECT_EQ(changes, std::vector<std::string>{});
    EXPECT_EQ(bridge.status_text(), "connected");

    // The phone dropped out of the listing: the fallback record describes it.
    lib->phones.erase(lib->phones.begin());
    EXPECT_EQ(run(bridge.connect()), (DeviceInfo{"A", "iPhone", "16.7.2", "", "USB"}));

    const std::size_t from = lib->journal.size();
    run(bridge.connect("B"));
    const auto steps = steps_since(from);
    ASSERT_GE(steps.size(), 3u);
    EXPECT_EQ(steps[0], "simulatelocation.clear");
    EXPECT_EQ(steps[1], "lockdown.close A");
    EXPECT_EQ(bridge.session()->udid, "B");
    EXPECT_EQ(bridge.error(), std::nullopt);
}

// Each case starts from where the one before left the bridge (a session to
// another phone, or an error): "connecting" forgets both in the same call.
TEST_F(BridgeTest, ListenerHearsEachStatusOfAConnectInOrder) {
    struct Case {
        std::string serial, ios, fail_at;
        std::vector<std::string> heard;
    };
    const std::string locked = "Unlock the iPhone and try again.";
    const std::string refused = "RuntimeError: " + admin_tunnel_refusal("17.2");
    const Case cases[] = {
        {"L", "16.7.2", "", {"connecting", "mounting developer image", "connected [L]"}},
        {"M",
         "17.4",
         "",
         {"connecting", "mounting developer image", "opening tunnel", "starting location service",
          "connected [M]"}},
        {"F",
         "18.0",
         "location.enter",
         {"connecting", "mounting developer image", "opening tunnel", "starting location service",
          "error ! " + locked}},
        {"R", "17.2", "", {"connecting", "error ! " + refused}},
        {"G", "15.0", "mount", {"connecting", "mounting developer image", "error ! " + locked}},
        {"N",
         "17.5",
         "",
         {"connecting", "mounting developer image", "opening tunnel", "starting location service",
          "connected [N]"}},
    };
    for (const auto& c : cases) {
        lib->phones = {{.serial = c.serial, .ios = c.ios}};
        lib->fail.clear();
        if (!c.fail_at.empty())
            lib->fail[c.fail_at] = fails_with(FailureKind::password_required, "device locked");
        changes.clear();
        failure_of(connect_to(c.serial));
        EXPECT_EQ(changes, c.heard) << c.serial << " " << c.ios;
    }

    // Connecting again to the phone already open changes nothing, and
    // neither does a second disconnect.
    changes.clear();
    run(connect_to("N"));
    EXPECT_EQ(changes, std::vector<std::string>{});
    run(bridge.disconnect());
    run(bridge.disconnect());
    EXPECT_EQ(changes, std::vector<std::string>{"idle"});
}

TEST_F(BridgeTest, DisconnectWithoutSessionOnlyGoesIdleAndKeepsTheError) {
    const std::string advice =
        "RuntimeError: No iPhone found. Plug it in with a data cable and unlock it.";
    EXPECT_EQ(failure_of(connect_to()), advice);  // no phone: an error, and nothing opened
    ASSERT_EQ(bridge.status_text(), "error");
    changes.clear();
    run(bridge.disconnect());
    EXPECT_EQ(bridge.status_text(), "idle");
    EXPECT_EQ(bridge.error(), advice);
    EXPECT_TRUE(lib->journal.empty());
    EXPECT_EQ(changes, std::vector<std::string>{"idle ! " + advice});

    run(bridge.disconnect());
    EXPECT_EQ(changes.size(), 1u) << "already idle without a session: nothing changed";
}

TEST_F(BridgeTest, DisconnectIgnoresAFailingClear) {
    lib->phones = {{.serial = "A"}};
    run(connect_to());
    lib->fail["simulatelocation.clear"] = fails_with(FailureKind::device, "gone");
    run(bridge.disconnect());
    EXPECT_EQ(bridge.session(), nullptr);
    EXPECT_EQ(lib->journal.back(), "lockdown.close A");
}

TEST_F(BridgeTest, LostPhoneDuringSetClosesTheSession) {
    lib->phones = {{.serial = "A"}};
    run(connect_to());
    changes.clear();
    lib->fail["simulatelocation.set"] = fails_with(FailureKind::no_device, "");
    EXPECT_EQ(
        failure_of(bridge.set_location(1, 2)),
        "Lost the phone connection: No iPhone found. Plug it in with a data cable and unlock it.");
    const std::string lost =
        "Lost the phone connection: No iPhone found. Plug it in with a data cable and unlock it.";
    EXPECT_EQ(bridge.session(), nullptr);
    EXPECT_EQ(bridge.status_text(), "error");
    EXPECT_EQ(bridge.error(), lost) << "the user sees why it stopped";
    EXPECT_TRUE(bridge.reconnecting());
    EXPECT_EQ(changes, std::vector<std::string>{"error ! " + lost})
        << "one step: session gone and the loss told";
    EXPECT_EQ(failure_of(bridge.set_location(1, 2)), "Not connected to a phone.");
    EXPECT_EQ(failure_of(bridge.clear_location()), "Not connected to a phone.");
}

// While nothing moves, the phone is told its position again after each
// quiet interval, over the open channel and without a word to the listener.
TEST_F(BridgeTest, HoldSendsTheLastPositionAgainAfterEachQuietInterval) {
    using Fixes = std::vector<std::array<double, 2>>;
    lib->phones = {{.serial = "M", .ios = "18.0"}};
    run(connect_to());
    pass_interval();
    EXPECT_TRUE(lib->fixes.empty()) << "no position yet: nothing to hold";

    run(bridge.set_location(48.5, 2.25));  // a teleport
    changes.clear();
    const std::size_t from = lib->journal.size();
    pass_interval();  // the teleport went out during this one
    EXPECT_EQ(lib->fixes, (Fixes{{48.5, 2.25}}));
    pass_interval();
    pass_interval();
    EXPECT_EQ(lib->fixes, (Fixes{{48.5, 2.25}, {48.5, 2.25}, {48.5, 2.25}}));
    EXPECT_EQ(steps_since(from), (std::vector<std::string>{"location.set", "location.set"}))
        << "through the open session: nothing is opened for it";
    EXPECT_EQ(changes, std::vector<std::string>{}) << "the live state must not churn";

    // Moving: every interval sees a tick, so nothing goes out between them.
    lib->fixes.clear();
    for (double lat : {48.6, 48.7, 48.8}) {
        run(bridge.set_location(lat, 2.25));
        pass_interval();
    }
    EXPECT_EQ(lib->fixes, (Fixes{{48.6, 2.25}, {48.7, 2.25}, {48.8, 2.25}}));
    // The route ended: the next quiet interval holds the place it ended at.
    pass_interval();
    EXPECT_EQ(lib->fixes, (Fixes{{48.6, 2.25}, {48.7, 2.25}, {48.8, 2.25}, {48.8, 2.25}}));
}

TEST_F(BridgeTest, HoldStopsWithRestoreAndEndsWithTheSession) {
    struct Case {
        std::string name;
        std::function<awaitable<void>(Bridge&)> end;
        bool session_stays;
    };
    const Case cases[] = {
        {"restore", [](Bridge& b) { return b.clear_location(); }, true},
        {"disconnect", [](Bridge& b) { return b.disconnect(); }, false},
        {"another phone", [](Bridge& b) -> awaitable<void> { co_await b.connect("B"); }, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        lib->phones = {{.serial = "A", .ios = "18.0"}, {.serial = "B", .ios = "18.0"}};
        run(connect_to("A"));
        run(bridge.set_location(1, 2));
        pass_interval();
        pass_interval();
        ASSERT_EQ(lib->fixes.size(), 2u) << "held before";

        run(c.end(bridge));
        lib->fixes.clear();
        for (int i = 0; i < 3; ++i)
            pass_interval();
        EXPECT_TRUE(lib->fixes.empty());
        EXPECT_EQ(intervals.sleeping(), c.session_stays ? 1u : 0u)
            << "one hold for an open session, none without";
        if (c.session_stays) {
            // A new position is held again.
            run(bridge.set_location(3, 4));
            pass_interval();
            pass_interval();
            EXPECT_EQ(lib->fixes, (std::vector<std::array<double, 2>>{{3, 4}, {3, 4}}));
        }
        run(bridge.disconnect());
        lib->fixes.clear();
    }
}

// A bridge may go while its hold sleeps and the sleep has just ended: the
// hold wakes, sees it has stopped, and touches nothing that is gone.
TEST_F(BridgeTest, ABridgeThatGoesWhileItsHoldWakesLeavesNothingBehind) {
    lib->phones = {{.serial = "A", .ios = "18.0"}};
    auto going = std::make_unique<Bridge>(io.get_executor(), lib);
    going->set_hold_sleep([this] { return intervals.sleep(); });
    lib->bridge = going.get();
    run(going->connect(std::string("A")));
    run(going->set_location(1, 2));
    ASSERT_EQ(intervals.sleeping(), 1u);
    intervals.pass();  // its wake is on its way when the bridge goes
    going.reset();
    lib->bridge = &bridge;
    io.restart();
    io.poll();
    EXPECT_EQ(intervals.sleeping(), 0u);
}

// Phones before iOS 17 keep a position once its connection closes, and
// each command costs them a connection: they are not told again. The newer
// ones are.
TEST_F(BridgeTest, OnlyPhonesOnTheModernPathAreToldTheirPositionAgain) {
    struct Case {
        std::string ios;
        std::size_t holds;
        std::size_t sends;  // after one position and three quiet intervals
    };
    const Case cases[] = {{"16.7.2", 0, 1}, {"15.8", 0, 1}, {"17.4", 1, 3}, {"26.0", 1, 3}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.ios);
        lib->phones = {{.serial = "P", .ios = c.ios}};
        lib->fixes.clear();
        run(connect_to());
        EXPECT_EQ(intervals.sleeping(), c.holds);
        run(bridge.set_location(1, 2));
        for (int i = 0; i < 3; ++i)
            pass_interval();
        EXPECT_EQ(lib->fixes.size(), c.sends);
        EXPECT_EQ(bridge.status_text(), "connected");
        run(bridge.disconnect());
    }
}

TEST_F(BridgeTest, AReSendThatFindsThePhoneGoneLosesItAsASetDoes) {
    lib->phones = {{.serial = "A", .ios = "18.0"}};
    run(connect_to());
    run(bridge.set_location(1, 2));
    pass_interval();
    changes.clear();
    lib->fail["location.set"] = fails_with(FailureKind::no_device, "");
    lib->phones.clear();  // usbmuxd no longer lists it
    testing::internal::CaptureStderr();
    pass_interval();
    testing::internal::GetCapturedStderr();
    const std::string lost =
        "Lost the phone connection: No iPhone found. Plug it in with a data cable and unlock it.";
    EXPECT_EQ(bridge.session(), nullptr);
    EXPECT_EQ(changes, std::vector<std::string>{"error ! " + lost});
    EXPECT_TRUE(bridge.reconnecting());
    EXPECT_EQ(lib->journal.back(), "lockdown.close A") << "the session was closed";
    EXPECT_EQ(intervals.sleeping(), 0u);
}

// Sends take turns: a re-send neither runs beside a teleport on the one
// channel nor follows it with the older position.
TEST_F(BridgeTest, AReSendNeverCrossesAFresherPosition) {
    using Fixes = std::vector<std::array<double, 2>>;
    lib->phones = {{.serial = "M", .ios = "17.4"}};
    run(connect_to());
    run(bridge.set_location(1, 2));
    pass_interval();
    bool sent = false;
    auto teleport = [&](double lat, double lon) {
        asio::co_spawn(io, bridge.set_location(lat, lon), [&](std::exception_ptr) { sent = true; });
    };
    auto set_calls = [&] {
        return std::count(lib->journal.begin(), lib->journal.end(), "location.set");
    };

    // The re-send is on its way when the teleport comes: the teleport waits.
    lib->stall_at = "location.set";
    pass_interval();
    teleport(5, 6);
    io.poll();
    EXPECT_EQ(set_calls(), 2) << "two sends at once on one channel";
    lib->stall_at.clear();
    lib->release();
    while (!sent && io.run_one() > 0) {
    }
    EXPECT_EQ(lib->fixes, (Fixes{{1, 2}, {1, 2}, {5, 6}}));

    // The teleport is on its way when a quiet interval ends: the re-send of
    // the older position is dropped.
    pass_interval();  // the one the teleport went out in
    sent = false;
    lib->stall_at = "location.set";
    teleport(7, 8);
    io.poll();
    pass_interval();
    lib->stall_at.clear();
    lib->release();
    while (!sent && io.run_one() > 0) {
    }
    io.poll();
    EXPECT_EQ(lib->fixes, (Fixes{{1, 2}, {1, 2}, {5, 6}, {7, 8}}));
    EXPECT_EQ(bridge.session()->last_fix, (std::array<double, 2>{7, 8}));
}

// A step fails its first `times` calls, as a channel the phone has just
// ended does.
std::function<void()> fails_first(int times) {
    return [left = std::make_shared<int>(times)] {
        if ((*left)-- > 0)
            throw DeviceError(LOST_PHONE_TEXT);
    };
}

// Whichever way the end shows, while usbmuxd still lists the phone the
// session is opened again and the phone is given its newest position: it
// never goes back to where it really is.
TEST_F(BridgeTest, APhoneThatEndsItsChannelIsOpenedAgainAndKeepsItsPosition) {
    using Fixes = std::vector<std::array<double, 2>>;
    struct Case {
        std::string name;
        std::function<void()> end;
        Fixes expected;
    };
    const Case cases[] = {
        {"the tunnel says it ended", [&] { lib->end_tunnel(); }, {{48.5, 2.25}}},
        {"a re-send finds the instruments gone",
         [&] {
             lib->fail["location.set"] = fails_first(1);
             pass_interval();
         },
         {{48.5, 2.25}}},
        {"a route's tick finds them gone",
         [&] {
             lib->fail["location.set"] = fails_first(1);
             run(bridge.set_location(48.6, 2.25));  // no failure: it waits for the phone
         },
         {{48.6, 2.25}}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        lib->phones = {{.serial = "M", .ios = "26.5"}};
        run(connect_to());
        run(bridge.set_location(48.5, 2.25));
        pass_interval();
        lib->fixes.clear();
        changes.clear();
        const std::size_t from = lib->journal.size();
        testing::internal::CaptureStderr();
        c.end();
        io.restart();
        io.poll();
        EXPECT_EQ(bridge.status_text(), "reconnecting");
        EXPECT_TRUE(bridge.reconnecting()) << "the phone stays in use";
        EXPECT_EQ(bridge.error(), std::nullopt);
        EXPECT_EQ(bridge.session(), nullptr);
        auto steps = steps_since(from);
        EXPECT_EQ(std::count(steps.begin(), steps.end(), "location.clear"), 0)
            << "the phone is not given its real position back";
        EXPECT_EQ(std::count(steps.begin(), steps.end(), "tunnel.close"), 1);
        EXPECT_EQ(pauses.sleeping(), 1u) << "a pause comes before the first try";

        pauses.pass();
        io.restart();
        io.poll();
        EXPECT_EQ(bridge.status_text(), "connected");
        EXPECT_EQ(lib->fixes, c.expected);
        EXPECT_EQ(bridge.notice(),
                  "The phone closed its connection; reconnected to it and sent "
                  "its last position again.");
        EXPECT_FALSE(bridge.reconnecting());
        EXPECT_EQ(changes,
                  (std::vector<std::string>{"reconnecting", "connected [M]", "connected [M]"}))
            << "its steps show as one, then the notice";
        EXPECT_EQ(intervals.sleeping(), 1u) << "the new session is held";
        steps = steps_since(from);
        EXPECT_EQ(std::count(steps.begin(), steps.end(), "tunnel.open"), 1);
        testing::internal::GetCapturedStderr();
        run(bridge.disconnect());
        lib->fail.clear();
    }
}

// While the session is opened again a route goes on; the phone is given
// the newest position once it is back, and a restore meanwhile leaves it
// nothing to give.
TEST_F(BridgeTest, PositionsWhileReconnectingWaitForThePhone) {
    lib->phones = {{.serial = "M", .ios = "18.0"}};
    testing::internal::CaptureStderr();
    for (bool restore : {false, true}) {
        SCOPED_TRACE(restore ? "restored" : "moved on");
        run(connect_to());
        run(bridge.set_location(1, 2));
        lib->end_tunnel();
        io.restart();
        io.poll();
        lib->fixes.clear();
        run(bridge.set_location(3, 4));
        run(bridge.set_location(5, 6));
        if (restore)
            run(bridge.clear_location());
        pauses.pass();
        io.restart();
        io.poll();
        EXPECT_EQ(bridge.status_text(), "connected");
        using Fixes = std::vector<std::array<double, 2>>;
        EXPECT_EQ(lib->fixes, (restore ? Fixes{} : Fixes{{5, 6}}));
        EXPECT_EQ(bridge.notice(),
                  restore ? "The phone closed its connection; reconnected to it."
                          : "The phone closed its connection; reconnected to it and sent its last "
                            "position again.");
        run(bridge.disconnect());
    }
    testing::internal::GetCapturedStderr();
}

// Only after the tries fail, or once the phone is gone from usbmuxd, is it
// lost as an unplugged one is; a user who disconnects ends the tries.
TEST_F(BridgeTest, ReopeningGivesUpAfterItsTriesOrWhenThePhoneGoes) {
    const std::string lost =
        "Lost the phone connection: DeviceError: The connection to the phone was lost.";
    struct Case {
        std::string name;
        std::function<void()> meanwhile;
        long opens;  // tunnels it tried
        std::vector<std::string> changes;
    };
    const Case cases[] = {
        {"every tunnel is refused",
         [&] { lib->fail["tunnel.open"] = fails_with(FailureKind::device, "refused"); },
         3,
         {"reconnecting", "error ! " + lost}},
        {"the phone is unplugged",
         [&] { lib->phones.clear(); },
         0,
         {"reconnecting", "error ! " + lost}},
        {"the user disconnects", [&] { run(bridge.disconnect()); }, 0, {"reconnecting", "idle"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        lib->phones = {{.serial = "M", .ios = "18.0"}};
        run(connect_to());
        run(bridge.set_location(1, 2));
        lib->fixes.clear();
        changes.clear();
        const std::size_t from = lib->journal.size();
        testing::internal::CaptureStderr();
        lib->end_tunnel();
        io.restart();
        io.poll();
        c.meanwhile();
        for (int i = 0; i < 5 && pauses.sleeping() > 0; ++i) {
            EXPECT_EQ(bridge.status_text(), c.changes.back() == "idle" ? "idle" : "reconnecting")
                << "between tries";
            pauses.pass();
            io.restart();
            io.poll();
        }
        const std::string logged = testing::internal::GetCapturedStderr();
        EXPECT_EQ(pauses.sleeping(), 0u);
        const auto steps = steps_since(from);
        EXPECT_EQ(std::count(steps.begin(), steps.end(), "tunnel.open"), c.opens);
        EXPECT_EQ(changes, c.changes);
        EXPECT_TRUE(lib->fixes.empty());
        if (c.changes.back() != "idle") {
            EXPECT_EQ(bridge.error(), lost);
            EXPECT_TRUE(bridge.reconnecting()) << "back when plugged in again";
            EXPECT_NE(logged.find("WARNING " + lost), std::string::npos) << logged;
        }
        run(bridge.disconnect());
        lib->fail.clear();
    }
}

TEST_F(BridgeTest, OtherFailuresDuringSetLeaveTheSessionOpen) {
    lib->phones = {{.serial = "A"}};
    run(connect_to());
    lib->fail["simulatelocation.set"] = [] { throw std::runtime_error("bad number"); };
    EXPECT_EQ(failure_of(bridge.set_location(1, 2)), "bad number");
    EXPECT_NE(bridge.session(), nullptr);
    EXPECT_EQ(bridge.status_text(), "connected");
}

TEST_F(BridgeTest, PositionDuringAConnectIsRefused) {
    lib->phones = {{.serial = "A"}};
    lib->stall_at = "mount";
    std::string during;
    bool connected = false, tried = false;
    asio::co_spawn(io, bridge.connect(), [&](std::exception_ptr e, DeviceInfo) { connected = !e; });
    asio::co_spawn(
        io,
        [&]() -> awaitable<void> {
            while (lib->journal.empty() || lib->journal.back() != "mount") {
                asio::steady_timer t(io, std::chrono::milliseconds(1));
                co_await t.async_wait(asio::use_awaitable);
            }
            try {
                co_await bridge.set_location(3, 4);
            } catch (const std::exception& e) {
                during = e.what();
            }
            tried = true;
            lib->release();
        },
        asio::detached);
    // Until both are over: the open session's hold keeps the loop busy.
    while (!(connected && tried) && io.run_one() > 0) {
    }
    EXPECT_EQ(during, "Not connected to a phone.");
    EXPECT_TRUE(connected);
    EXPECT_EQ(bridge.status_text(), "connected");
}

TEST_F(BridgeTest, ConnectsRunOneAtATime) {
    lib->phones = {{.serial = "A"}, {.serial = "B"}};
    lib->stall_at = "mount";
    std::vector<std::string> done;
    asio::co_spawn(io, bridge.connect("A"),
                   [&](std::exception_ptr, DeviceInfo d) { done.push_back(d.udid); });
    asio::co_spawn(io, bridge.connect("B"),
                   [&](std::exception_ptr, DeviceInfo d) { done.push_back(d.udid); });
    io.run_for(std::chrono::milliseconds(20));
    EXPECT_TRUE(done.empty());
    EXPECT_EQ(std::count(lib->journal.begin(), lib->journal.end(), "lockdown.open B"), 0)
        << "nothing of B is opened while A opens";
    lib->stall_at.clear();
    lib->release();
    io.restart();
    while (done.size() < 2 && io.run_one() > 0) {
    }
    EXPECT_EQ(done, (std::vector<std::string>{"A", "B"}));
    EXPECT_EQ(bridge.session()->udid, "B");
}

// Runs the bridge's following of usbmuxd until the test stops it.
class FollowingTest : public BridgeTest {
  protected:
    FollowingTest() {
        asio::co_spawn(io, bridge.follow_devices(),
                       asio::bind_cancellation_slot(stop.slot(), [this](std::exception_ptr e) {
                           following_ended = true;
                           following_failed = e != nullptr;
                       }));
        settle();
    }
    ~FollowingTest() override {
        stop.emit(asio::cancellation_type::terminal);
        settle();
        EXPECT_TRUE(following_ended);
        EXPECT_FALSE(following_failed);
    }
    // Runs what is ready, without waiting for timers far ahead.
    void settle() {
        io.restart();
        io.poll();
    }
    std::vector<std::string> phone_list() const {
        std::vector<std::string> out;
        if (!bridge.phones())
            return {"(unknown)"};
        for (const auto& p : *bridge.phones())
            out.push_back(p.udid + " " + p.ios);
        return out;
    }
    asio::cancellation_signal stop;
    bool following_ended = false;
    bool following_failed = false;
};

TEST_F(FollowingTest, PhoneListFollowsPlugsAndSurvivesUsbmuxdGoingAway) {
    using List = std::vector<std::string>;
    EXPECT_EQ(phone_list(), List{}) << "subscribed: known to be empty";
    lib->phones = {{.serial = "A", .ios = "16.7.2"}, {.serial = "B", .query_fails = true}};
    lib->plug("A");
    lib->plug("B");
    settle();
    EXPECT_EQ(phone_list(), (List{"A 16.7.2", "B ?"})) << "a phone it cannot ask is still listed";
    lib->unplug("A");
    settle();
    EXPECT_EQ(phone_list(), List{"B ?"});

    lib->usbmuxd_down = true;
    lib->drop_subscription();
    settle();
    EXPECT_EQ(phone_list(), List{"(unknown)"});
    EXPECT_EQ(lib->subscriptions, 1);
    // It tries again after a pause, and again after a longer one.
    io.restart();
    io.run_for(std::chrono::milliseconds(1300));
    EXPECT_EQ(lib->subscriptions, 2);
    lib->usbmuxd_down = false;
    io.restart();
    io.run_for(std::chrono::milliseconds(2300));
    EXPECT_EQ(lib->subscriptions, 3);
    EXPECT_EQ(phone_list(), List{}) << "back, and usbmuxd replays what is attached";
}

// A connect takes the phone from the list it follows, so one client opens
// it; a phone that could not be asked when it was plugged in (not trusted
// yet, say) is asked again by the client that goes on to open it.
TEST_F(FollowingTest, AConnectTakesThePhoneFromTheFollowedList) {
    lib->phones = {{.serial = "A", .ios = "17.5"}, {.serial = "B", .query_fails = true}};
    lib->plug("A");
    lib->plug("B");
    settle();
    ASSERT_EQ(phone_list(), (std::vector<std::string>{"A 17.5", "B ?"}));

    lib->phones[0].name = "Renamed since";
    std::size_t from = lib->journal.size();
    DeviceInfo info = run(bridge.connect("A"));
    EXPECT_EQ(info.as_dict(),
              (DeviceInfo{"A", "Ann's iPhone", "17.5", "iPhone12,1", "USB"}.as_dict()));
    EXPECT_EQ(steps_since(from),
              (std::vector<std::string>{"lockdown.open A", "mount", "tunnel.open",
                                        "instruments.enter", "location.enter"}));

    lib->phones[1].query_fails = false;  // trusted now
    from = lib->journal.size();
    info = run(bridge.connect("B"));
    EXPECT_EQ(info.as_dict(),
              (DeviceInfo{"B", "Ann's iPhone", "16.7.2", "iPhone12,1", "USB"}.as_dict()));
    auto steps = steps_since(from);
    std::erase_if(steps, [](const std::string& s) {
        return !s.starts_with("lockdown.open B") && s != "mount";
    });
    EXPECT_EQ(steps, (std::vector<std::string>{"lockdown.open B", "mount"}));
    EXPECT_EQ(bridge.session()->udid, "B");
    run(bridge.disconnect());
}

TEST_F(FollowingTest, PhoneUnpluggedWhileInUseIsLostAtOnceAndComesBackWithItsPosition) {
    struct Case {
        std::string name;
        bool reconnect;
        bool user_disconnects;
        bool expect_back;
    };
    const Case cases[] = {
        {"comes back", true, false, true},
        {"reconnection turned off", false, false, false},
        {"user disconnected meanwhile", true, true, false},
    };
    const std::string lost = "Lost the phone connection: the iPhone was unplugged or restarted.";
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        bridge.set_reconnect(c.reconnect);
        lib->phones = {{.serial = "A"}};
        lib->plug("A");
        settle();
        run(connect_to("A"));
        run(bridge.set_location(48.5, 2.25));
        lib->fixes.clear();
        changes.clear();

        lib->unplug("A");
        settle();
        EXPECT_EQ(bridge.session(), nullptr);
        EXPECT_EQ(bridge.error(), lost);
        EXPECT_EQ(bridge.reconnecting(), c.reconnect);
        ASSERT_FALSE(changes.empty());
        EXPECT_EQ(changes.back(), "error ! " + lost);
        if (c.user_disconnects) {
            run(bridge.disconnect());
            EXPECT_FALSE(bridge.reconnecting());
        }

        lib->plug("A");
        io.restart();
        io.run_for(std::chrono::milliseconds(50));
        if (c.expect_back) {
            ASSERT_NE(bridge.session(), nullptr);
            EXPECT_EQ(bridge.status_text(), "connected");
            EXPECT_EQ(lib->fixes, (std::vector<std::array<double, 2>>{{48.5, 2.25}}))
                << "the phone must not snap back to where it really is";
            EXPECT_EQ(bridge.notice(),
                      "Reconnected to the phone and sent its last position again.");
        } else {
            EXPECT_EQ(bridge.session(), nullptr);
            EXPECT_TRUE(lib->fixes.empty());
        }
        run(bridge.disconnect());
        lib->unplug("A");
        settle();
    }
}

TEST_F(BridgeTest, UploadProgressShowsWhileMountingAndGoesWithIt) {
    std::vector<std::string> seen_progress;
    bridge.on_change([&] {
        if (const auto& p = bridge.progress())
            seen_progress.push_back(std::string(bridge.status_text()) + " " +
                                    std::to_string(p->done) + "/" + std::to_string(p->total));
    });
    lib->phones = {{.serial = "A", .upload = 1000}};
    run(connect_to());
    EXPECT_EQ(seen_progress, (std::vector<std::string>{"mounting developer image 0/1000",
                                                       "mounting developer image 500/1000",
                                                       "mounting developer image 1000/1000"}));
    EXPECT_EQ(bridge.progress(), std::nullopt);
}

// The phone is given only places that exist: longitude wraps, latitude and
// non-numbers are refused with a message and leave the session open.
TEST_F(BridgeTest, OnlyPlacesOnEarthReachThePhone) {
    lib->phones = {{.serial = "A"}};
    run(connect_to());
    run(bridge.set_location(10, 190));
    run(bridge.set_location(-20, -540));
    EXPECT_EQ(lib->fixes, (std::vector<std::array<double, 2>>{{10, -170}, {-20, 180}}));
    struct Case {
        double lat, lon;
        std::string failure;
    };
    const Case cases[] = {
        {95, 0, "A latitude must lie between -90 and 90 degrees; the phone was not moved."},
        {-90.5, 0, "A latitude must lie between -90 and 90 degrees; the phone was not moved."},
        {std::nan(""), 0, "That position is not a place on Earth."},
        {0, std::numeric_limits<double>::infinity(), "That position is not a place on Earth."},
    };
    for (const auto& c : cases)
        EXPECT_EQ(failure_of(bridge.set_location(c.lat, c.lon)), c.failure)
            << c.lat << " " << c.lon;
    EXPECT_EQ(lib->fixes.size(), 2u);
    EXPECT_EQ(bridge.status_text(), "connected");
}

}  // namespace
