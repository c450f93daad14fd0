#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include "backend/device/wire/byte_stream.hpp"

namespace wandrel::device {

// A userspace TCP/IPv6 endpoint inside one phone tunnel, on lwIP: packets
// the stack sends go to `send_packet` (called on `executor`), packets from
// the phone come in through `receive_packet`. One lwIP stack serves the
// whole process; each tunnel is an interface of it without link layer.
class TunnelNetwork {
  public:
    using PacketSink = std::function<void(std::string packet)>;

    static std::shared_ptr<TunnelNetwork> create(boost::asio::any_io_executor executor,
                                                 const std::string& address,
                                                 PacketSink send_packet);
    virtual ~TunnelNetwork() = default;

    // Hands one whole IPv6 packet from the phone to the stack.
    virtual void receive_packet(std::string_view packet) = 0;

    // A TCP connection to `address` (the phone's, inside the tunnel).
    virtual boost::asio::awaitable<std::shared_ptr<ByteStream>> connect(
        std::string address, std::uint16_t port, std::chrono::milliseconds timeout) = 0;

    // Takes the interface down: its connections fail, nothing more is sent.
    virtual void shutdown() = 0;
};

}  // namespace wandrel::device
