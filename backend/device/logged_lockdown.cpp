/*
 * Passes each lockdown call straight on to the wrapped client; close() also ends the client's
 * entry in the connection log.
 */
#include "backend/device/logged_lockdown.hpp"

namespace wandrel::device {

using boost::asio::awaitable;

awaitable<std::string> LoggedLockdown::value(std::string key, std::string fallback) {
    return inner_->value(std::move(key), std::move(fallback));
}

awaitable<std::string> LoggedLockdown::ios_version() {
    return inner_->ios_version();
}

awaitable<ImageRoute> LoggedLockdown::mount_image(UploadProgress progress) {
    return inner_->mount_image(std::move(progress));
}

awaitable<ImageStatus> LoggedLockdown::image_status() {
    return inner_->image_status();
}

awaitable<std::optional<bool>> LoggedLockdown::developer_mode() {
    return inner_->developer_mode();
}

awaitable<void> LoggedLockdown::reveal_developer_mode() {
    return inner_->reveal_developer_mode();
}

// The service comes back as the inner client made it, so its commands are not logged from here.
awaitable<std::shared_ptr<LocationSimulation>> LoggedLockdown::simulate_location_service() {
    return inner_->simulate_location_service();
}

std::shared_ptr<PhoneTunnel> LoggedLockdown::create_tunnel() {
    return inner_->create_tunnel();
}

awaitable<void> LoggedLockdown::close() {
    // This is no coroutine: the entry is closed as soon as close() is called, before the inner
    // close has run or could fail.
    connection_log().closed(logged_, ClosedBy::us);
    return inner_->close();
}

}  // namespace wandrel::device
