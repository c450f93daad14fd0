#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>

#include <boost/asio/awaitable.hpp>

#include "backend/device/byte_stream.hpp"

namespace wandrel::device {

// Opens a connection to one of the phone's service ports inside its tunnel.
using ServiceConnector =
    std::function<boost::asio::awaitable<std::shared_ptr<ByteStream>>(std::uint16_t port)>;

// The services the phone's service discovery lists, by name.
struct ServicePorts {
    std::map<std::string, std::uint16_t> ports;
    std::optional<std::uint16_t> port_of(const std::string& name) const {
        const auto it = ports.find(name);
        return it == ports.end() ? std::nullopt : std::optional(it->second);
    }
};

// Opens RemoteXPC on `stream` (HTTP/2 without TLS) and reads the phone's
// handshake message listing its services. Throws DeviceError.
boost::asio::awaitable<ServicePorts> discover_services(ByteStream& stream,
                                                       ByteStream::Deadline deadline);

}  // namespace wandrel::device
