// How a session to a phone on iOS 17.4 or later opens: the disk image, the
// CoreDevice tunnel, the developer instruments inside it and their location
// channel.
#include <string>

#include "backend/device/bridge.hpp"
#include "backend/device/clean_up.hpp"
#include "backend/device/connection_log.hpp"
#include "backend/device/core_device/disk_images.hpp"
#include "backend/device/failure.hpp"

namespace wandrel::device {

namespace asio = boost::asio;
using asio::awaitable;

namespace {

constexpr const char* TUNNEL_ENDED = "the phone ended the tunnel";
constexpr const char* INSTRUMENTS_ENDED = "the phone ended the instruments connection";

}  // namespace

awaitable<std::shared_ptr<SpoofSession>> Bridge::open_modern(const DeviceInfo& target,
                                                             std::shared_ptr<Lockdown> lockdown) {
    const std::shared_ptr<Lockdown> client = std::move(lockdown);
    // The phone lists its developer instruments only to a service discovery
    // opened after the image is mounted: mount first, over plain lockdown,
    // unless the phone takes the image as a cryptex inside the tunnel.
    const std::optional<ImageRoute> route = co_await closing_on_failure(
        [&]() -> awaitable<std::optional<ImageRoute>> {
            std::optional<ImageRoute> mounted;
            try {
                mounted = co_await client->mount_image(upload_progress());
            } catch (const AlreadyMountedError&) {
                device_log.debug("disk image: mounted already");
            }
            if (mounted)
                device_log.debug(
                    "disk image: " + std::string(route_name(*mounted)) +
                    (*mounted == ImageRoute::mounter ? " mounted it" : " comes in the tunnel"));
            co_return mounted;
        },
        [&] { return client->close(); });

    // The same client starts the tunnel's service and stays open with it.
    auto opened = std::make_shared<SpoofSession>(target.udid, target.ios);
    opened->add_closer([client] { return client->close(); });
    change_status(Status::opening_tunnel);
    std::shared_ptr<PhoneTunnel> tunnel = client->create_tunnel();
    co_await closing_on_failure([&] { return tunnel->open(); }, [&] { return opened->close(); });
    device_log.debug("tunnel: open");
    const ConnectionLog::Id tunnel_logged = connection_log().opened("tunnel", target.udid);
    opened->tunnel_logged = tunnel_logged;
    opened->add_closer([tunnel, tunnel_logged] {
        connection_log().closed(tunnel_logged, ClosedBy::us);
        return tunnel->close();
    });
    // The phone may end the tunnel at any time (iOS 26.5 was seen to a few
    // seconds after it opened): the session is opened again at once instead
    // of at the next send.
    tunnel->on_ended(ended_by_phone(opened, TUNNEL_ENDED, true));

    co_await closing_on_failure(
        [&]() -> awaitable<void> {
            if (route == ImageRoute::cryptex) {
                change_status(Status::mounting_image);
                co_await tunnel->install_image(upload_progress());
                device_log.debug("disk image: the cryptex install is done");
            }
            change_status(Status::starting_location);
            std::shared_ptr<InstrumentsChannel> instruments = tunnel->create_instruments();
            co_await instruments->enter();
            const ConnectionLog::Id instruments_logged =
                connection_log().opened("instruments", target.udid);
            opened->instruments_logged = instruments_logged;
            opened->add_closer([instruments, instruments_logged] {
                connection_log().closed(instruments_logged, ClosedBy::us);
                return instruments->leave();
            });
            instruments->on_ended(ended_by_phone(opened, INSTRUMENTS_ENDED, false));
            std::shared_ptr<LocationChannel> location = instruments->location_channel();
            co_await location->enter();
            opened->add_closer([location] { return location->leave(); });
            opened->set_channel(location);
        },
        [&] { return opened->close(); });
    co_return opened;
}

}  // namespace wandrel::device
