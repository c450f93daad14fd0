#pragma once

#include <chrono>
#include <future>

#include "tests/support/run_to_completion.hpp"

namespace wandrel::testing {

// The older name, kept until the tunnel tests call run_to_completion.
template <typename T>
T run_until_done(boost::asio::io_context& io, boost::asio::awaitable<T> task) {
    return run_to_completion(io, std::move(task));
}

}  // namespace wandrel::testing
