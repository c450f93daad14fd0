/*
 * Checks that location commands sent through LoggedCommands appear in the connection log, with who
 * closed them and why. The test wraps a scripted library's location service, runs set and clear to
 * their end on one loop, then makes the next set fail as if the phone had hung up. The order
 * matters, because entries are read by position: the successful run at 0, the failure at 1.
 */
#include "backend/device/logged_commands.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <vector>

#include <boost/asio/io_context.hpp>

#include "backend/device/connection_log.hpp"
#include "backend/device/failure.hpp"
#include "tests/device/scripted_library.hpp"
#include "tests/support/run_to_completion.hpp"

namespace {

namespace asio = boost::asio;
using asio::awaitable;
using namespace wandrel::device;

// Entries of one phone, oldest first as the test reads them. The log is not the test's own, so
// other phones' entries are dropped.
std::vector<ConnectionLog::Entry> logged_for(const std::string& udid) {
    std::vector<ConnectionLog::Entry> entries = connection_log().entries();
    std::erase_if(entries, [&](const ConnectionLog::Entry& e) { return e.udid != udid; });
    return entries;
}

// Each command of a phone before iOS 17 is a connection of its own: the log
// shows the ones we closed after use as one run, and the one the phone cut
// off with what it said.
TEST(LoggedCommands, LogEachCommandAsAConnectionOfItsOwn) {
    asio::io_context io;
    auto lib = std::make_shared<wandrel::testing::ScriptedLibrary>(io);
    lib->phones = {{.serial = "LOGGED-1"}};
    // The library goes in as a parameter, not a capture: the coroutine's frame then owns it after
    // the lambda itself is gone.
    auto commands = wandrel::testing::run_to_completion(
        io,
        [](std::shared_ptr<wandrel::testing::ScriptedLibrary> scripted)
            -> awaitable<std::shared_ptr<LoggedCommands>> {
            auto client = co_await scripted->open_lockdown("LOGGED-1", std::nullopt);
            co_return std::make_shared<LoggedCommands>(co_await client->simulate_location_service(),
                                                       "LOGGED-1");
        }(lib));

    wandrel::testing::run_to_completion(io, commands->set(48.85, 2.35));
    wandrel::testing::run_to_completion(io, commands->clear());
    // Two commands give one entry with a count of 2, because both ended the same way.
    ASSERT_EQ(logged_for("LOGGED-1").size(), 1u);
    EXPECT_EQ(logged_for("LOGGED-1")[0].what, "simulatelocation");
    EXPECT_EQ(logged_for("LOGGED-1")[0].count, 2u);
    EXPECT_EQ(logged_for("LOGGED-1")[0].by, ClosedBy::us);

    lib->fail["simulatelocation.set"] =
        wandrel::testing::fails_with(FailureKind::device, "socket closed");
    EXPECT_THROW(wandrel::testing::run_to_completion(io, commands->set(48.86, 2.35)), DeviceError);
    const auto entries = logged_for("LOGGED-1");
    // The failed set doesn't add to the earlier run: it was closed by the other side, so it starts
    // a second entry.
    ASSERT_EQ(entries.size(), 2u);
    EXPECT_EQ(entries[1].by, ClosedBy::phone);
    EXPECT_EQ(entries[1].why, "socket closed");
}

}  // namespace
