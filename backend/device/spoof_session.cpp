/*
 * Keeps the simulated position of one phone and the clean-up actions to run when the session ends;
 * set() needs a channel beforehand, while clear() and close() manage without one.
 */
#include "backend/device/spoof_session.hpp"

#include "backend/common/clock.hpp"
#include "backend/device/clean_up.hpp"

namespace wandrel::device {

using boost::asio::awaitable;

SpoofSession::SpoofSession(std::string udid_, std::string ios_)
    : udid(std::move(udid_)), ios(std::move(ios_)), opened_at(unix_now()) {}

void SpoofSession::add_closer(Closer closer) {
    closers_.push_back(std::move(closer));
}

awaitable<void> SpoofSession::set(double lat, double lon) {
    co_await channel_->set(lat, lon);
    // Recorded only once the channel call has returned, so a throw leaves the earlier fix
    // standing.
    last_fix = std::array<double, 2>{lat, lon};
}

awaitable<void> SpoofSession::clear() {
    if (!channel_)
        co_return;
    co_await channel_->clear();
    last_fix.reset();
}

awaitable<void> SpoofSession::close() {
    // Emptied before the first co_await, so a second close() that starts meanwhile finds nothing
    // to run twice.
    std::vector<Closer> closers = std::move(closers_);
    closers_.clear();
    for (auto it = closers.rbegin(); it != closers.rend(); ++it) {
        if (auto failed = co_await attempt(*it))
            device_log.debug("closer failed: " + *failed);
    }
}

}  // namespace wandrel::device
