#pragma once

#include <exception>
#include <memory>
#include <optional>
#include <stdexcept>
#include <type_traits>
#include <utility>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>

namespace wandrel::testing {

// Runs `task` on `io` until it is done and gives back its value, or rethrows
// what it threw. Other work on the loop (a tunnel's background reading, which
// never ends by itself) may stay busy: the loop runs one handler at a time and
// returns as soon as the task is done, leaving the rest queued for the next
// call. Call it from the one thread that runs `io`; worker threads may post to
// it. A task that can never finish (the loop runs dry first) throws rather
// than hangs.
template <typename T>
T run_to_completion(boost::asio::io_context& io, boost::asio::awaitable<T> task) {
    struct Outcome {
        bool done = false;
        std::exception_ptr failure;
        std::optional<std::conditional_t<std::is_void_v<T>, bool, T>> value;
    };
    // Shared with the handler: a task that never finishes must not write
    // into this frame after it is gone.
    auto outcome = std::make_shared<Outcome>();
    boost::asio::co_spawn(io, std::move(task), [outcome](std::exception_ptr e, auto... value) {
        outcome->failure = e;
        if constexpr (sizeof...(value) > 0)
            if (!e)
                outcome->value.emplace(std::move(value)...);
        outcome->done = true;
    });
    io.restart();
    while (!outcome->done && io.run_one() > 0) {
    }
    if (!outcome->done)
        throw std::logic_error(
            "run_to_completion: the loop ran out of work, or was stopped, before the task "
            "finished");
    if (outcome->failure)
        std::rethrow_exception(outcome->failure);
    if constexpr (!std::is_void_v<T>)
        return std::move(*outcome->value);
}

}  // namespace wandrel::testing
