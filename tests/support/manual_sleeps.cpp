/*
 * Each sleep waits on a timer of its own, listed in timers_ until pass() cancels it and the
 * coroutine resumes to remove itself.
 */
#include "tests/support/manual_sleeps.hpp"

#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>

namespace wandrel::testing {

namespace asio = boost::asio;

struct ManualSleeps::Timers {
    std::vector<std::shared_ptr<asio::steady_timer>> waiting;
};

ManualSleeps::ManualSleeps(asio::any_io_executor executor)
    : executor_(std::move(executor)), timers_(std::make_unique<Timers>()) {}

ManualSleeps::~ManualSleeps() = default;

asio::awaitable<void> ManualSleeps::sleep() {
    // The latest possible expiry means that in practice only cancelling ends the wait.
    auto timer =
        std::make_shared<asio::steady_timer>(executor_, asio::steady_timer::time_point::max());
    timers_->waiting.push_back(timer);
    ++sleeping_;
    boost::system::error_code ended;
    co_await timer->async_wait(asio::redirect_error(asio::use_awaitable, ended));
    --sleeping_;
    std::erase(timers_->waiting, timer);
}

void ManualSleeps::pass() {
    // cancel() only queues the resumptions, so the list doesn't change during this loop.
    for (const auto& timer : timers_->waiting)
        timer->cancel();
}

}  // namespace wandrel::testing
