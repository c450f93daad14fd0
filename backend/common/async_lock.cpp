#include "async_lock.hpp"

#include <algorithm>

#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>

namespace wandrel {

namespace asio = boost::asio;

// A timer that never fires by itself: the holder cancels it to hand over.
struct AsyncLock::Waiter {
    explicit Waiter(const asio::any_io_executor& ex)
        : wake(ex, asio::steady_timer::time_point::max()) {}
    asio::steady_timer wake;
    bool granted = false;
};

AsyncLock::AsyncLock(asio::any_io_executor executor) : executor_(std::move(executor)) {}
AsyncLock::~AsyncLock() = default;

asio::awaitable<AsyncLock::Held> AsyncLock::acquire() {
    if (!busy_) {
        busy_ = true;
        co_return Held(this);
    }
    auto waiter = std::make_shared<Waiter>(executor_);
    waiting_.push_back(waiter);
    boost::system::error_code ec;
    co_await waiter->wake.async_wait(asio::redirect_error(asio::use_awaitable, ec));
    if (!waiter->granted) {
        std::erase(waiting_, waiter);
        throw boost::system::system_error(asio::error::operation_aborted);
    }
    co_return Held(this);
}

void AsyncLock::release() {
    if (waiting_.empty()) {
        busy_ = false;
        return;
    }
    auto next = std::move(waiting_.front());
    waiting_.pop_front();
    next->granted = true;  // the lock stays taken: it passes straight to `next`
    next->wake.cancel();
}

}  // namespace wandrel
