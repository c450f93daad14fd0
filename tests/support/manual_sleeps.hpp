#pragma once

#include <cstddef>
#include <memory>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

namespace wandrel::testing {

// Sleeps that last until the test says the time has passed, so that code
// waiting a few seconds between its steps is walked through one step at a
// time without a clock. A sleeper cancelled meanwhile wakes at once, and so
// does one still asleep when the sleeps are gone.
class ManualSleeps {
  public:
    explicit ManualSleeps(boost::asio::any_io_executor executor);
    ~ManualSleeps();

    // One sleep, for the code under test to await.
    boost::asio::awaitable<void> sleep();
    // Ends every sleep under way (they resume when the loop runs next).
    void pass();
    // Ends the sleep under way that began first, the others going on.
    void pass_oldest();
    // Sleeps under way now.
    std::size_t sleeping() const;

  private:
    struct Timers;
    boost::asio::any_io_executor executor_;
    // Shared with every sleeper, which may wake after this object has gone.
    std::shared_ptr<Timers> timers_;
};

}  // namespace wandrel::testing
