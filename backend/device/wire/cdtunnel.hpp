#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace wandrel::device::cdtunnel {

// The handshake of the phone's CoreDeviceProxy: "CDTunnel", a big-endian
// u16 length, then compact JSON. After it the stream carries bare IPv6
// packets.
inline constexpr std::string_view MAGIC = "CDTunnel";
inline constexpr std::uint32_t REQUESTED_MTU = 16000;

struct Parameters {
    std::string address;  // ours inside the tunnel
    std::string netmask;
    std::uint32_t mtu = 0;
    std::string server_address;  // the phone's
    std::uint16_t rsd_port = 0;  // its service discovery
};

std::string encode_request(std::uint32_t mtu = REQUESTED_MTU);

// The size of the framed message at the start of `bytes`, once its header
// is there. Throws when the bytes are no handshake at all.
std::optional<std::size_t> framed_size(std::string_view bytes);

// Reads one whole framed JSON message (either side's).
std::string message_json(std::string_view framed);

// Reads the phone's answer; throws std::runtime_error when it is no
// "serverHandshakeResponse" or lacks what the tunnel needs.
Parameters parse_response(std::string_view framed);

// What a peer answers with these parameters (for tests and fakes).
std::string encode_response(const Parameters& parameters);

// The total length of the IPv6 packet at the start of `bytes`, once its
// fixed header is there.
std::optional<std::size_t> ipv6_packet_size(std::string_view bytes);

}  // namespace wandrel::device::cdtunnel
