#pragma once

#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

namespace wandrel::shell {

// How long the interface may go without a page before its window counts as
// closed: a page being reloaded is back well within it.
inline constexpr std::chrono::milliseconds PAGE_GRACE = std::chrono::seconds(5);

// Hears how many pages of the interface are open and says, once, that the
// interface has gone: its pages were at least one, all have closed, and none
// has come back for a grace. Lives on one loop and is told there.
class PageWatch {
  public:
    using Grace = std::function<boost::asio::awaitable<void>()>;

    PageWatch(boost::asio::any_io_executor executor, Grace grace, std::function<void()> gone);
    ~PageWatch();
    PageWatch(const PageWatch&) = delete;
    PageWatch& operator=(const PageWatch&) = delete;

    void pages(std::size_t open);

  private:
    struct State;
    boost::asio::any_io_executor executor_;
    // Shared with the grace under way, which may end after this object.
    std::shared_ptr<State> state_;
};

// The grace as the program waits it: `length` on the steady clock.
PageWatch::Grace grace_of(std::chrono::milliseconds length);

}  // namespace wandrel::shell
