#include "backend/device/connection_log.hpp"

#include <algorithm>
#include <utility>

#include "backend/common/clock.hpp"

namespace wandrel::device {

const char* closed_by_text(ClosedBy by) {
    return by == ClosedBy::phone ? "phone" : "us";
}

ConnectionLog::ConnectionLog(std::function<double()> clock) : clock_(std::move(clock)) {}

ConnectionLog::Id ConnectionLog::opened(std::string what, std::string udid) {
    const double now = clock_();
    std::lock_guard guard(mutex_);
    forget_old(now);
    if (entries_.size() >= MOST) {
        // The connections in use stay: they are what a report is read for.
        const auto oldest = std::find_if(entries_.begin(), entries_.end(),
                                         [](const Entry& e) { return e.closed_at.has_value(); });
        entries_.erase(oldest != entries_.end() ? oldest : entries_.begin());
        ++dropped_;
    }
    const Id id = next_++;
    entries_.push_back(Entry{id, std::move(what), std::move(udid), now, {}, {}, {}});
    return id;
}

void ConnectionLog::closed(Id id, ClosedBy by, std::string why) {
    const double now = clock_();
    std::lock_guard guard(mutex_);
    const auto entry =
        std::find_if(entries_.begin(), entries_.end(), [&](const Entry& e) { return e.id == id; });
    if (entry == entries_.end() || entry->closed_at)
        return;
    entry->closed_at = now;
    entry->by = by;
    entry->why = std::move(why);
    // Joins the run before it when both are the same kind of connection to
    // the same phone, ended by us as planned.
    const auto plain = [](const Entry& e) { return e.by == ClosedBy::us && e.why.empty(); };
    if (entry != entries_.begin() && std::next(entry) == entries_.end() && plain(*entry)) {
        Entry& before = *std::prev(entry);
        if (plain(before) && before.what == entry->what && before.udid == entry->udid) {
            before.closed_at = now;
            ++before.count;
            entries_.pop_back();
        }
    }
}

std::vector<ConnectionLog::Entry> ConnectionLog::entries() const {
    const double now = clock_();
    std::lock_guard guard(mutex_);
    std::vector<Entry> out;
    for (const Entry& e : entries_)
        if (!e.closed_at || *e.closed_at >= now - KEPT_S)
            out.push_back(e);
    return out;
}

std::size_t ConnectionLog::dropped() const {
    std::lock_guard guard(mutex_);
    return dropped_;
}

// A connection still open stays however old it is: it is the one in use.
void ConnectionLog::forget_old(double now) {
    std::erase_if(entries_,
                  [&](const Entry& e) { return e.closed_at && *e.closed_at < now - KEPT_S; });
}

ConnectionLog& connection_log() {
    static ConnectionLog log(unix_now);
    return log;
}

}  // namespace wandrel::device
