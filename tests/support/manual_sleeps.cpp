#include "tests/support/manual_sleeps.hpp"

#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>

namespace wandrel::testing {

namespace asio = boost::asio;

struct ManualSleeps::Timers {
    std::vector<std::shared_ptr<asio::steady_timer>> waiting;
};

namespace {

// Holds the timers by value: the sleeper may outlive the object it slept on.
template <typename Timers>
asio::awaitable<void> sleep_on(std::shared_ptr<Timers> timers, asio::any_io_executor executor) {
    auto timer =
        std::make_shared<asio::steady_timer>(executor, asio::steady_timer::time_point::max());
    timers->waiting.push_back(timer);
    boost::system::error_code ended;
    co_await timer->async_wait(asio::redirect_error(asio::use_awaitable, ended));
    std::erase(timers->waiting, timer);
}

}  // namespace

ManualSleeps::ManualSleeps(asio::any_io_executor executor)
    : executor_(std::move(executor)), timers_(std::make_shared<Timers>()) {}

// Sleepers still waiting wake once the loop runs next.
ManualSleeps::~ManualSleeps() {
    pass();
}

asio::awaitable<void> ManualSleeps::sleep() {
    return sleep_on(timers_, executor_);
}

std::size_t ManualSleeps::sleeping() const {
    return timers_->waiting.size();
}

void ManualSleeps::pass_oldest() {
    if (!timers_->waiting.empty())
        timers_->waiting.front()->cancel();
}

void ManualSleeps::pass() {
    // cancel() only queues the resumptions, so the list doesn't change during this loop.
    for (const auto& timer : timers_->waiting)
        timer->cancel();
}

}  // namespace wandrel::testing
