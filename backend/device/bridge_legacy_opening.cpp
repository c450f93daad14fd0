// How a session to a phone before iOS 17 opens: the disk image mounted over
// lockdown, then the developer simulate-location service.
#include "backend/device/bridge.hpp"
#include "backend/device/clean_up.hpp"
#include "backend/device/failure.hpp"
#include "backend/device/logged_commands.hpp"

namespace wandrel::device {

namespace asio = boost::asio;
using asio::awaitable;

awaitable<std::shared_ptr<SpoofSession>> Bridge::open_legacy(const DeviceInfo& target,
                                                             std::shared_ptr<Lockdown> lockdown) {
    // A local: g++ 12 mishandles coroutine parameters that lambdas capture.
    const std::shared_ptr<Lockdown> client = std::move(lockdown);
    const std::shared_ptr<LocationSimulation> service = co_await closing_on_failure(
        [&]() -> awaitable<std::shared_ptr<LocationSimulation>> {
            try {
                co_await client->mount_image(upload_progress());
            } catch (const AlreadyMountedError&) {
            }
            co_return co_await client->simulate_location_service();
        },
        [&] { return client->close(); });
    auto opened = std::make_shared<SpoofSession>(target.udid, target.ios);
    opened->set_channel(std::make_shared<LoggedCommands>(service, target.udid));
    opened->add_closer([client] { return client->close(); });
    co_return opened;
}

}  // namespace wandrel::device
