#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include <boost/asio/awaitable.hpp>

#include "backend/device/wire/byte_stream.hpp"
#include "backend/device/wire/cdtunnel.hpp"

namespace wandrel::device {

// What the phone's pair record holds for this computer, as PEM texts.
struct PairIdentity {
    std::string host_certificate;
    std::string host_private_key;
};

// The phone's CoreDeviceProxy: TLS with the pair record's host identity,
// the CDTunnel handshake, then bare IPv6 packets carried both ways for a
// userspace TCP stack. When the phone closes the tunnel, every connection
// through it fails at once.
class CoreDeviceProxyLink {
  public:
    // `socket_fd` is a connected socket to the CoreDeviceProxy port; the
    // tunnel owns it from here on. Runs on the caller's loop.
    static boost::asio::awaitable<std::shared_ptr<CoreDeviceProxyLink>> open(
        int socket_fd, PairIdentity identity, ByteStream::Deadline deadline);

    virtual ~CoreDeviceProxyLink() = default;
    virtual const cdtunnel::Parameters& parameters() const = 0;
    // A TCP connection to one of the phone's ports inside the tunnel.
    virtual boost::asio::awaitable<std::shared_ptr<ByteStream>> connect(std::uint16_t port) = 0;
    virtual bool lost() const = 0;
    // Called once, on the loop, when the phone ends the tunnel or the socket
    // under it breaks; never after close().
    virtual void on_lost(std::function<void()> listener) = 0;
    // Waits (at most `limit`) until the packets sent so far have left, so a
    // close that follows still reaches the phone.
    virtual boost::asio::awaitable<void> flush(std::chrono::milliseconds limit) = 0;
    // Ends the tunnel; never fails.
    virtual void close() = 0;
};

}  // namespace wandrel::device
