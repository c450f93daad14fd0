#pragma once

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <boost/asio/awaitable.hpp>

namespace wandrel::device {

// What the bridge needs of the phone's protocols. Every operation completes
// on the server's event loop; failures are DeviceError or one of its kinds.

struct UsbmuxEntry {
    std::string serial;
    std::string connection;  // "USB", "Network", ...
};

class Lockdown {
  public:
    virtual ~Lockdown() = default;
    // One of the phone's lockdown values (in the default domain), or `fallback`.
    virtual boost::asio::awaitable<std::string> value(std::string key, std::string fallback) = 0;
    virtual boost::asio::awaitable<std::string> ios_version() = 0;
    virtual boost::asio::awaitable<void> close() = 0;
};

// Sets and clears the simulated position: the legacy service and the modern
// location channel alike.
class LocationSimulation {
  public:
    virtual ~LocationSimulation() = default;
    virtual boost::asio::awaitable<void> set(double lat, double lon) = 0;
    virtual boost::asio::awaitable<void> clear() = 0;
};

// The connection to the phone's service discovery that a tunnel yields.
class ServiceDiscovery {
  public:
    virtual ~ServiceDiscovery() = default;
};

class Tunnel {
  public:
    virtual ~Tunnel() = default;
    virtual boost::asio::awaitable<std::shared_ptr<ServiceDiscovery>> open() = 0;
    virtual boost::asio::awaitable<void> close() = 0;
};

class LocationChannel : public LocationSimulation {
  public:
    virtual boost::asio::awaitable<void> enter() = 0;
    virtual boost::asio::awaitable<void> leave() = 0;
};

class InstrumentsChannel {
  public:
    virtual ~InstrumentsChannel() = default;
    virtual boost::asio::awaitable<void> enter() = 0;
    virtual boost::asio::awaitable<void> leave() = 0;
    virtual std::shared_ptr<LocationChannel> location_channel() = 0;
};

class DeviceLibrary {
  public:
    virtual ~DeviceLibrary() = default;

    virtual boost::asio::awaitable<std::vector<UsbmuxEntry>> list_devices() = 0;
    // Pairs automatically when the phone is not paired yet. With no
    // connection type the library chooses.
    virtual boost::asio::awaitable<std::shared_ptr<Lockdown>> open_lockdown(
        std::string serial, std::optional<std::string> connection) = 0;
    // Completes once an image is mounted; AlreadyMountedError when one was.
    virtual boost::asio::awaitable<void> mount_image(Lockdown& client) = 0;
    virtual boost::asio::awaitable<void> mount_image(ServiceDiscovery& discovery) = 0;
    virtual boost::asio::awaitable<std::shared_ptr<LocationSimulation>> simulate_location_service(
        Lockdown& client) = 0;
    virtual std::shared_ptr<Tunnel> create_tunnel(std::string serial) = 0;
    virtual std::shared_ptr<InstrumentsChannel> create_instruments(
        std::shared_ptr<ServiceDiscovery> discovery) = 0;
};

}  // namespace wandrel::device
