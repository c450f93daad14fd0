#include "backend/app_main/page_watch.hpp"

#include <utility>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

namespace wandrel::shell {

namespace asio = boost::asio;

struct PageWatch::State {
    Grace grace;
    std::function<void()> gone;
    std::size_t open = 0;
    bool ended = false;
    // Counts the times the last page closed: a grace that ends after a page
    // came back and went again belongs to an earlier round and says nothing.
    std::size_t round = 0;
};

PageWatch::PageWatch(asio::any_io_executor executor, Grace grace, std::function<void()> gone)
    : executor_(std::move(executor)),
      state_(std::make_shared<State>(State{std::move(grace), std::move(gone)})) {}

PageWatch::~PageWatch() = default;

void PageWatch::pages(std::size_t open) {
    State& state = *state_;
    // Before a first page there is nothing to have gone.
    const bool last_closed = state.open > 0 && open == 0;
    state.open = open;
    if (!last_closed || state.ended)
        return;
    const std::size_t round = ++state.round;
    asio::co_spawn(
        executor_,
        [weak = std::weak_ptr<State>(state_), grace = state.grace,
         round]() -> asio::awaitable<void> {
            co_await grace();
            const auto state = weak.lock();
            if (!state || state->ended || state->round != round || state->open > 0)
                co_return;
            state->ended = true;
            state->gone();
        },
        asio::detached);
}

PageWatch::Grace grace_of(std::chrono::milliseconds length) {
    return [length]() -> asio::awaitable<void> {
        asio::steady_timer timer(co_await asio::this_coro::executor, length);
        boost::system::error_code ignored;
        co_await timer.async_wait(asio::redirect_error(asio::use_awaitable, ignored));
    };
}

}  // namespace wandrel::shell
