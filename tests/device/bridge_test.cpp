#include "backend/device/bridge.hpp"

#include <gtest/gtest.h>

#include <boost/asio.hpp>
#include <nlohmann/json.hpp>

#include "backend/common/log.hpp"
#include "backend/device/failure.hpp"
#include "tests/support/run_to_completion.hpp"

namespace {

namespace asio = boost::asio;
using asio::awaitable;
using namespace wandrel::device;

struct Phone {
    std::string serial, connection = "USB", name = "Ann's iPhone", ios = "16.7.2",
                        model = "iPhone12,1";
    bool query_fails = false;
};

// A device library that follows a script: which phones are attached, which
// step fails with what, and where to stall. It writes down every step and
// the bridge's status at that moment.
class ScriptedLibrary : public DeviceLibrary {
  public:
    explicit ScriptedLibrary(asio::io_context& io) : io_(io) {}

    std::vector<Phone> phones;
    bool usbmuxd_down = false;
    std::map<std::string, std::function<void()>> fail;  // step -> throws
    std::string stall_at;                               // step that waits for release()
    std::vector<std::string> journal;
    std::map<std::string, std::string> status_at;  // step -> bridge status then
    const Bridge* bridge = nullptr;

    void release() {
        if (gate_)
            gate_->cancel();
    }

    awaitable<void> step(std::string name) {
        journal.push_back(name);
        if (bridge)
            status_at[name] = bridge->status_text();
        if (name == stall_at) {
            gate_.emplace(io_, asio::steady_timer::time_point::max());
            boost::system::error_code ec;
            co_await gate_->async_wait(asio::redirect_error(asio::use_awaitable, ec));
        }
        if (auto it = fail.find(name); it != fail.end())
            it->second();
    }

    struct FakeLocation : LocationChannel {
        FakeLocation(ScriptedLibrary& lib, std::string prefix)
            : lib(lib), prefix(std::move(prefix)) {}
        awaitable<void> set(double lat, double lon) override {
            co_await lib.step(prefix + ".set");
            lib.fixes.push_back({lat, lon});
        }
        awaitable<void> clear() override { co_await lib.step(prefix + ".clear"); }
        awaitable<void> enter() override { co_await lib.step("location.enter"); }
        awaitable<void> leave() override { co_await lib.step("location.leave"); }
        ScriptedLibrary& lib;
        std::string prefix;
    };

    struct FakeInstruments : InstrumentsChannel {
        explicit FakeInstruments(ScriptedLibrary& lib) : lib(lib) {}
        awaitable<void> enter() override { co_await lib.step("instruments.enter"); }
        awaitable<void> leave() override { co_await lib.step("instruments.leave"); }
        std::shared_ptr<LocationChannel> location_channel() override {
            return std::make_shared<FakeLocation>(lib, "location");
        }
        ScriptedLibrary& lib;
    };

    struct FakeLockdown : Lockdown {
        FakeLockdown(ScriptedLibrary& lib, Phone phone) : lib(lib), phone(std::move(phone)) {}
        awaitable<std::string> value(std::string key, std::string fallback) override {
            if (phone.query_fails)
                throw DeviceError("lockdown query failed");
            if (key == "DeviceName")
                co_return phone.name.empty() ? fallback : phone.name;
            if (key == "ProductType")
                co_return phone.model.empty() ? fallback : phone.model;
            co_return fallback;
        }
        awaitable<std::string> ios_version() override { co_return phone.ios; }
        awaitable<void> mount_image() override { co_await lib.step("mount"); }
        awaitable<std::shared_ptr<LocationSimulation>> simulate_location_service() override {
            co_await lib.step("simulatelocation.start");
            co_return std::make_shared<FakeLocation>(lib, "simulatelocation");
        }
        awaitable<void> close() override { co_await lib.step("lockdown.close " + phone.serial); }
        ScriptedLibrary& lib;
        Phone phone;
    };

    struct FakeTunnel : Tunnel {
        explicit FakeTunnel(ScriptedLibrary& lib) : lib(lib) {}
        awaitable<void> open() override { co_await lib.step("tunnel.open"); }
        std::shared_ptr<InstrumentsChannel> create_instruments() override {
            return std::make_shared<FakeInstruments>(lib);
        }
        awaitable<void> close() override { co_await lib.step("tunnel.close"); }
        ScriptedLibrary& lib;
    };

    awaitable<std::vector<UsbmuxEntry>> list_devices() override {
        if (usbmuxd_down)
            throw DeviceError("connection refused");
        std::vector<UsbmuxEntry> entries;
        for (const Phone& p : phones)
            entries.push_back({p.serial, p.connection});
        co_return entries;
    }
    awaitable<std::shared_ptr<Lockdown>> open_lockdown(std::string serial,
                                                       std::optional<std::string>) override {
        co_await step("lockdown.open " + serial);
        for (const Phone& p : phones)
            if (p.serial == serial)
                co_return std::make_shared<FakeLockdown>(*this, p);
        throw Failure(kinds::no_device, "");
    }
    std::shared_ptr<Tunnel> create_tunnel(std::string) override {
        return std::make_shared<FakeTunnel>(*this);
    }

    std::vector<std::array<double, 2>> fixes;

  private:
    asio::io_context& io_;
    std::optional<asio::steady_timer> gate_;
};

template <typename Kind = DeviceError>
std::function<void()> fails_with(std::string kind, std::string text) {
    return [=] { throw Kind(kind, text); };
}

class BridgeTest : public ::testing::Test {
  protected:
    BridgeTest() {
        lib->bridge = &bridge;
        bridge.on_change([this] { changes.push_back(seen(bridge)); });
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

    asio::io_context io;
    std::shared_ptr<ScriptedLibrary> lib = std::make_shared<ScriptedLibrary>(io);
    Bridge bridge{io.get_executor(), lib};
    std::vector<std::string> changes;  // seen() at each call of the listener
};

TEST(VersionText, ComparesPieceByPiece) {
    using V = std::vector<long long>;
    EXPECT_EQ(ver_tuple("17.4.1"), (V{17, 4, 1}));
    EXPECT_EQ(ver_tuple("17.4b.2"), (V{17, 0, 2}));
    EXPECT_EQ(ver_tuple("?"), (V{0}));
    EXPECT_EQ(ver_tuple(""), (V{0}));
    EXPECT_EQ(ver_tuple("1..2"), (V{1, 0, 2}));
    EXPECT_LT(ver_tuple("17"), ver_tuple("17.0"));
    EXPECT_LT(ver_tuple("17.3.9"), ver_tuple("17.4"));
    EXPECT_FALSE(ver_tuple("17.4") < ver_tuple("17.4"));
}

TEST(FriendlyText, FirstMatchingRowWins) {
    struct Case {
        std::string kind, text, advice;
    };
    const Case cases[] = {
        {"PasswordRequiredError", "", "Unlock the iPhone and try again."},
        {"DeviceError", "Password protected", "Unlock the iPhone and try again."},
        {"NotTrustedError", "x", "Tap 'Trust' on the iPhone, enter its passcode, then retry."},
        {"RuntimeError", "Please TRUST me",
         "Tap 'Trust' on the iPhone, enter its passcode, then retry."},
        {"DeveloperModeError", "",
         "Turn on Developer Mode on the iPhone: Settings → Privacy & "
         "Security → Developer Mode, then reboot."},
        {"DeviceError", "Developer Mode is off",
         "Turn on Developer Mode on the iPhone: Settings → "
         "Privacy & Security → Developer Mode, then reboot."},
        {"NoDeviceConnectedError", "",
         "No iPhone found. Plug it in with a data cable and unlock it."},
        {"DeviceError", "nodeviceconnected", "DeviceError: nodeviceconnected"},
        {"AlreadyActiveError", "", "A tunnel is already open — disconnect first."},
        {"DeviceError", "tunnel already active", "A tunnel is already open — disconnect first."},
        {"PasswordRequiredNotTrusted", "", "Unlock the iPhone and try again."},
        {"DeviceError", "", "DeviceError: DeviceError"},
        {"RuntimeError", "boom", "RuntimeError: boom"},
        {"passwordRequired", "locked", "passwordRequired: locked"},  // names are case-sensitive
    };
    for (const auto& c : cases)
        EXPECT_EQ(friendly(c.kind, c.text), c.advice) << c.kind << "/" << c.text;
    EXPECT_EQ(friendly(Failure("NotTrustedError", "")), cases[2].advice);
}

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
         [](auto& l) { l.fail["mount"] = fails_with(kinds::password_required, "device locked"); },
         {},
         "Unlock the iPhone and try again."},
        {"no developer mode",
         [](auto& l) { l.fail["simulatelocation.start"] = fails_with(kinds::developer_mode, ""); },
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

    lib->fail["mount"] = fails_with(kinds::not_trusted, "");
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
    // The listing's client, then the one the image is mounted through,
    // closed before the tunnel opens.
    EXPECT_EQ(lib->journal,
              (std::vector<std::string>{"lockdown.open M", "lockdown.close M", "lockdown.open M",
                                        "mount", "lockdown.close M", "tunnel.open",
                                        "instruments.enter", "location.enter"}));
    EXPECT_EQ(lib->status_at["mount"], "mounting developer image");
    EXPECT_EQ(lib->status_at["tunnel.open"], "opening tunnel");
    EXPECT_EQ(lib->status_at["instruments.enter"], "starting location service");
    EXPECT_EQ(lib->status_at["location.enter"], "starting location service");
    EXPECT_EQ(bridge.status_text(), "connected");
    EXPECT_EQ(bridge.error(), std::nullopt);

    const std::size_t from = lib->journal.size();
    run(bridge.disconnect());
    EXPECT_EQ(steps_since(from), (std::vector<std::string>{"location.clear", "location.leave",
                                                           "instruments.leave", "tunnel.close"}));
    EXPECT_EQ(bridge.status_text(), "idle");
}

TEST_F(BridgeTest, ModernFailureUndoesWhatWasOpenedLastFirst) {
    lib->phones = {{.serial = "M", .ios = "18.0"}};
    lib->fail["location.enter"] = fails_with(kinds::developer_mode, "");
    lib->fail["instruments.leave"] = fails_with("DeviceError", "socket closed");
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
    lib->fail["mount"] = fails_with(kinds::password_required, "device locked");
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
            lib->fail[c.fail_at] = fails_with(kinds::password_required, "device locked");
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
    lib->fail["simulatelocation.clear"] = fails_with("DeviceError", "gone");
    run(bridge.disconnect());
    EXPECT_EQ(bridge.session(), nullptr);
    EXPECT_EQ(lib->journal.back(), "lockdown.close A");
}

TEST_F(BridgeTest, LostPhoneDuringSetClosesTheSession) {
    lib->phones = {{.serial = "A"}};
    run(connect_to());
    changes.clear();
    lib->fail["simulatelocation.set"] = fails_with(kinds::no_device, "");
    EXPECT_EQ(
        failure_of(bridge.set_location(1, 2)),
        "Lost the phone connection: No iPhone found. Plug it in with a data cable and unlock it.");
    EXPECT_EQ(bridge.session(), nullptr);
    EXPECT_EQ(bridge.status_text(), "idle");
    EXPECT_EQ(bridge.error(), std::nullopt);
    EXPECT_EQ(changes, std::vector<std::string>{"idle"}) << "one step: session gone, idle";
    EXPECT_EQ(failure_of(bridge.set_location(1, 2)), "Not connected to a phone.");
    EXPECT_EQ(failure_of(bridge.clear_location()), "Not connected to a phone.");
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
    bool connected = false;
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
            lib->release();
        },
        asio::detached);
    io.run();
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
    EXPECT_EQ(std::count(lib->journal.begin(), lib->journal.end(), "lockdown.open B"), 1)
        << "only B's listing query, not its opening, may run while A opens";
    lib->stall_at.clear();
    lib->release();
    io.restart();
    io.run();
    EXPECT_EQ(done, (std::vector<std::string>{"A", "B"}));
    EXPECT_EQ(bridge.session()->udid, "B");
}

}  // namespace
