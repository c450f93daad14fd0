#include "backend/device/connection_log.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

using namespace wandrel::device;

class ConnectionLogTest : public ::testing::Test {
  protected:
    std::vector<std::string> seen() const {
        std::vector<std::string> out;
        for (const auto& e : log.entries())
            out.push_back(e.what + (e.by ? std::string(" by ") + closed_by_text(*e.by) : ""));
        return out;
    }

    double now = 1'000'000;
    ConnectionLog log{[this] { return now; }};
};

// Our clean-up after a phone's drop does not make the drop ours.
TEST_F(ConnectionLogTest, TheFirstCloseSaysWhoClosedIt) {
    const auto tunnel = log.opened("tunnel", "P");
    const auto instruments = log.opened("instruments", "P");
    now += 6.5;
    log.closed(tunnel, ClosedBy::phone, "the tunnel ended");
    now += 1;
    log.closed(tunnel, ClosedBy::us);
    log.closed(instruments, ClosedBy::us);
    const auto entries = log.entries();
    ASSERT_EQ(entries.size(), 2u);
    EXPECT_EQ(entries[0].udid, "P");
    EXPECT_EQ(entries[0].opened_at, 1'000'000);
    EXPECT_EQ(entries[0].closed_at, 1'000'006.5);
    EXPECT_EQ(entries[0].why, "the tunnel ended");
    EXPECT_EQ(seen(), (std::vector<std::string>{"tunnel by phone", "instruments by us"}));
}

// An hour of closed connections, and however old the ones still open; at
// most MOST entries, the oldest going first and counted.
TEST_F(ConnectionLogTest, KeepsTheLastHourWithinItsBound) {
    const auto kept_open = log.opened("lockdown", "P");
    log.closed(log.opened("tunnel", "P"), ClosedBy::phone);
    now += ConnectionLog::KEPT_S - 1;
    log.closed(log.opened("instruments", "P"), ClosedBy::us);
    EXPECT_EQ(seen(),
              (std::vector<std::string>{"lockdown", "tunnel by phone", "instruments by us"}));
    now += 2;
    EXPECT_EQ(seen(), (std::vector<std::string>{"lockdown", "instruments by us"}));

    for (std::size_t i = 0; i < ConnectionLog::MOST; ++i)
        log.closed(log.opened("simulatelocation", "phone " + std::to_string(i)), ClosedBy::us);
    const auto entries = log.entries();
    EXPECT_EQ(entries.size(), ConnectionLog::MOST);
    EXPECT_EQ(entries.front().what, "lockdown") << "the connection in use stays";
    EXPECT_EQ(entries[1].udid, "phone 1");
    EXPECT_EQ(log.dropped(), 2u) << "the tunnel went with the hour, not the bound";
    log.closed(kept_open, ClosedBy::us);
}

// A legacy phone's commands, one connection each, make one entry while
// each ends as planned; one the phone ends stands on its own, and so does
// the run after it.
TEST_F(ConnectionLogTest, ARunOfConnectionsClosedAsPlannedIsOneEntry) {
    for (int i = 0; i < 3600; ++i) {
        log.closed(log.opened("simulatelocation", "P"), ClosedBy::us);
        now += 1;
    }
    log.closed(log.opened("simulatelocation", "P"), ClosedBy::phone, "connection reset");
    const auto lockdown = log.opened("lockdown", "P");
    for (int i = 0; i < 2; ++i)
        log.closed(log.opened("simulatelocation", "P"), ClosedBy::us);
    log.closed(log.opened("simulatelocation", "Q"), ClosedBy::us);
    const auto entries = log.entries();
    ASSERT_EQ(entries.size(), 5u);
    EXPECT_EQ(entries[0].count, 3600u);
    EXPECT_EQ(entries[0].opened_at, 1'000'000);
    EXPECT_EQ(entries[0].closed_at, 1'000'000 + 3599);
    EXPECT_EQ(entries[1].count, 1u);
    EXPECT_EQ(entries[1].why, "connection reset");
    EXPECT_EQ(entries[2].what, "lockdown");
    EXPECT_EQ(entries[3].count, 2u);
    EXPECT_EQ(entries[4].udid, "Q");
    log.closed(lockdown, ClosedBy::us);
}

}  // namespace
