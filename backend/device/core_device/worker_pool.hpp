#pragma once

#include <type_traits>
#include <utility>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/asio/use_awaitable.hpp>

namespace wandrel::device {

// Blocking calls (libimobiledevice's, reading disk images) run on a worker
// thread, and the caller resumes on its own loop.
class WorkerPool {
  public:
    WorkerPool() = default;
    ~WorkerPool() { pool_.join(); }
    WorkerPool(const WorkerPool&) = delete;
    WorkerPool& operator=(const WorkerPool&) = delete;

    // Callers return this awaitable instead of awaiting it in a coroutine of
    // their own: g++ 12 miscopies strings that a lambda captures from a
    // coroutine's parameters, which corrupts the heap.
    template <typename F>
    boost::asio::awaitable<std::invoke_result_t<F>> offload(F f) {
        using R = std::invoke_result_t<F>;
        return boost::asio::co_spawn(
            pool_.get_executor(),
            [f = std::move(f)]() mutable -> boost::asio::awaitable<R> { co_return f(); },
            boost::asio::use_awaitable);
    }

  private:
    boost::asio::thread_pool pool_{2};
};

}  // namespace wandrel::device
