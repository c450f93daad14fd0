#pragma once

#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

namespace wandrel::device {

// Who ended a connection to a phone.
enum class ClosedBy { us, phone };
const char* closed_by_text(ClosedBy by);  // "us", "phone"

// The connections to phones of the last hour (lockdown sessions, tunnels,
// instruments, service connections): when each opened and closed, and who
// closed it, so that a report shows a phone that dropped one. A run of
// connections of one kind that we each closed after use (a legacy phone's
// commands, one a second) is one entry with its count. Bounded: past MOST
// entries the oldest closed ones go.
class ConnectionLog {
  public:
    using Id = std::uint64_t;
    static constexpr std::size_t MOST = 200;
    static constexpr double KEPT_S = 3600;

    // `clock`: seconds since the Unix epoch.
    explicit ConnectionLog(std::function<double()> clock);

    struct Entry {
        Id id = 0;
        std::string what;  // "lockdown", "tunnel", "instruments", "simulatelocation"
        std::string udid;
        double opened_at = 0;
        std::optional<double> closed_at;
        std::optional<ClosedBy> by;
        std::string why;  // what the closing side's failure said, if anything
        // Connections this entry stands for: from the first's opening to the
        // last's closing, each closed by us.
        std::size_t count = 1;
    };

    Id opened(std::string what, std::string udid);
    // The first close of a connection is the one that counts: a phone's drop
    // noticed before our clean-up stays the phone's.
    void closed(Id id, ClosedBy by, std::string why = {});
    // Still open, or closed within the last hour; oldest first.
    std::vector<Entry> entries() const;
    // Entries let go for the bound since the log began.
    std::size_t dropped() const;

  private:
    void forget_old(double now);

    std::function<double()> clock_;
    mutable std::mutex mutex_;
    std::deque<Entry> entries_;
    Id next_ = 1;
    std::size_t dropped_ = 0;
};

// The process's one log, which the bridges write and the report reads.
ConnectionLog& connection_log();

}  // namespace wandrel::device
