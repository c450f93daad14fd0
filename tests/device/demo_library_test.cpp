#include "backend/device/demo_library.hpp"

#include <gtest/gtest.h>

#include <boost/asio.hpp>
#include <nlohmann/json.hpp>

#include "backend/device/bridge.hpp"
#include "backend/device/diagnostics.hpp"
#include "backend/device/failure.hpp"
#include "backend/device/setup_check.hpp"
#include "tests/support/run_to_completion.hpp"

namespace {

namespace asio = boost::asio;
using namespace wandrel::device;
using wandrel::testing::run_to_completion;

struct DemoPhone : ::testing::Test {
    asio::io_context io;
    std::shared_ptr<DeviceLibrary> library = make_demo_library();
    Bridge bridge{io.get_executor(), library};

    template <typename T>
    T run(asio::awaitable<T> op) {
        return run_to_completion(io, std::move(op));
    }
};

// The demo goes through the bridge as a real phone does, and its phone is
// one that never lets the demo down.
TEST_F(DemoPhone, IsListedAndConnectedLikeAPhoneAndTakesEveryPosition) {
    const auto phones = run(bridge.list_devices());
    ASSERT_EQ(phones.size(), 1u);
    EXPECT_EQ(phones[0].as_dict().dump(),
              R"({"udid":"demo","name":"Demo iPhone","ios":"demo","model":"","connection":"USB"})");

    EXPECT_EQ(run(bridge.connect()).as_connected_dict().dump(),
              R"({"udid":"demo","name":"Demo iPhone","ios":"demo"})");
    EXPECT_EQ(bridge.status(), Bridge::Status::connected);
    ASSERT_TRUE(bridge.session());
    EXPECT_EQ(bridge.session()->ios, "demo");

    // Beyond the poles and around the world: the demo sends them nowhere.
    run(bridge.set_location(95, 400));
    EXPECT_EQ(bridge.session()->last_fix, (std::array<double, 2>{95, 400}));
    run(bridge.clear_location());

    run(bridge.disconnect());
    EXPECT_EQ(bridge.status(), Bridge::Status::connected) << "the demo always has its phone";
    run(bridge.set_location(1, 2));
}

TEST_F(DemoPhone, HasNothingToSetUpOrReport) {
    const SetupReport report = run(check_setup(*library, std::nullopt));
    EXPECT_TRUE(report.ready);
    EXPECT_FALSE(report.phone);
    EXPECT_TRUE(report.steps.empty());
    EXPECT_EQ(report.note, std::optional<std::string>(DEMO_NOTHING_TO_CHECK));

    try {
        run(diagnostic_report(*library, bridge, "1.0"));
        ADD_FAILURE() << "a report of the demo";
    } catch (const Failure& e) {
        EXPECT_STREQ(e.what(), DEMO_NOTHING_TO_REPORT);
    }
    const auto lockdown = run(library->open_lockdown("demo", std::nullopt));
    EXPECT_THROW(run(lockdown->reveal_developer_mode()), Failure);
}

TEST_F(DemoPhone, IsFollowedWithNothingPluggedInUntilCancelled) {
    asio::cancellation_signal stop;
    bool ended = false;
    asio::co_spawn(io, bridge.follow_devices(),
                   asio::bind_cancellation_slot(stop.slot(), [&](std::exception_ptr e) {
                       EXPECT_FALSE(e);
                       ended = true;
                   }));
    io.run_for(std::chrono::milliseconds(20));
    ASSERT_TRUE(bridge.phones());
    EXPECT_TRUE(bridge.phones()->empty());
    stop.emit(asio::cancellation_type::terminal);
    io.restart();
    io.run_for(std::chrono::milliseconds(200));
    EXPECT_TRUE(ended);
}

}  // namespace
