/*
 * Gives each position command a connection log entry of its own: set() and clear() hand a lambda
 * to logged(), which opens the entry, runs the command and closes the entry according to how it
 * ended.
 */
#include "backend/device/logged_commands.hpp"

#include <exception>

#include "backend/device/connection_log.hpp"
#include "backend/device/failure.hpp"

namespace wandrel::device {

using boost::asio::awaitable;

template <typename Command>
awaitable<void> LoggedCommands::logged(Command command) {
    const ConnectionLog::Id logged = connection_log().opened("simulatelocation", udid_);
    std::exception_ptr failed;
    try {
        co_await command();
    } catch (const DeviceError& e) {
        connection_log().closed(logged, ClosedBy::phone, e.what());
        failed = std::current_exception();
    }
    // Thrown again with its entry already closed, so the caller sees the failure and the close
    // below is not reached.
    if (failed)
        std::rethrow_exception(failed);
    connection_log().closed(logged, ClosedBy::us);
}

awaitable<void> LoggedCommands::set(double lat, double lon) {
    return logged([this, lat, lon] { return service_->set(lat, lon); });
}

awaitable<void> LoggedCommands::clear() {
    return logged([this] { return service_->clear(); });
}

}  // namespace wandrel::device
