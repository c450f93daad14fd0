#pragma once

#include <chrono>
#include <future>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>

namespace wandrel::testing {

// Runs `task` on `io` until it is done, while the tunnel's background work
// (which never ends by itself) keeps the loop busy.
template <typename T>
T run_until_done(boost::asio::io_context& io, boost::asio::awaitable<T> task) {
    auto result = boost::asio::co_spawn(io, std::move(task), boost::asio::use_future);
    io.restart();
    while (result.wait_for(std::chrono::seconds(0)) != std::future_status::ready)
        io.run_for(std::chrono::milliseconds(10));
    return result.get();
}

}  // namespace wandrel::testing
