#pragma once

#include <deque>
#include <memory>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

namespace wandrel {

// A lock for coroutines on one event loop: waiting suspends the caller, and
// waiters get the lock first come, first served. Not re-entrant.
class AsyncLock {
  public:
    explicit AsyncLock(boost::asio::any_io_executor executor);
    ~AsyncLock();
    AsyncLock(const AsyncLock&) = delete;
    AsyncLock& operator=(const AsyncLock&) = delete;

    // Holding one means holding the lock; it is released when destroyed.
    class Held {
      public:
        explicit Held(AsyncLock* owner) : owner_(owner) {}
        Held(Held&& other) noexcept : owner_(other.owner_) { other.owner_ = nullptr; }
        Held& operator=(Held&&) = delete;
        ~Held() {
            if (owner_)
                owner_->release();
        }

      private:
        AsyncLock* owner_;
    };

    // Suspends until the lock is free. A waiter cancelled before its turn
    // leaves the queue and fails with operation_aborted.
    boost::asio::awaitable<Held> acquire();
    bool locked() const { return busy_; }

  private:
    struct Waiter;
    void release();

    boost::asio::any_io_executor executor_;
    bool busy_ = false;
    std::deque<std::shared_ptr<Waiter>> waiting_;
};

}  // namespace wandrel
