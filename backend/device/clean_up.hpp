#pragma once

#include <exception>
#include <optional>
#include <string>
#include <type_traits>

#include <boost/asio/awaitable.hpp>

#include "backend/device/device_log.hpp"

namespace wandrel::device {

// Runs `op` to its end even when it fails; the failure's text is returned,
// for the caller to decide what to do with it.
template <typename Op>
boost::asio::awaitable<std::optional<std::string>> attempt(Op op) {
    try {
        co_await op();
    } catch (const std::exception& e) {
        co_return std::string(e.what());
    }
    co_return std::nullopt;
}

// Runs `step`; when it fails, runs `close` on what was opened for it (a
// failure of which is only logged) and passes the step's failure on.
template <typename Step, typename Close>
auto closing_on_failure(Step step, Close close) -> decltype(step()) {
    using Result = typename decltype(step())::value_type;
    std::exception_ptr failure;
    if constexpr (std::is_void_v<Result>) {
        try {
            co_await step();
            co_return;
        } catch (...) {
            failure = std::current_exception();
        }
    } else {
        try {
            co_return co_await step();
        } catch (...) {
            failure = std::current_exception();
        }
    }
    // Out of the handler: nothing is awaited inside one.
    if (auto failed = co_await attempt(close))
        device_log.debug("closer failed: " + *failed);
    std::rethrow_exception(failure);
}

}  // namespace wandrel::device
