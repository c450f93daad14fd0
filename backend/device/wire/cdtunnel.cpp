/*
 * Builds and reads the length-prefixed JSON handshake that opens the tunnel, and measures the IPv6
 * packets that follow it. framed_size and ipv6_packet_size return nothing while too few bytes have
 * arrived, so a caller can read more and ask again; bytes of the wrong kind throw instead.
 * parse_response reads through message_json, which needs the whole frame to be there.
 */
#include "cdtunnel.hpp"

#include <stdexcept>

#include <nlohmann/json.hpp>

#include "backend/device/wire/wire_bytes.hpp"

namespace wandrel::device::cdtunnel {
namespace {

constexpr std::size_t HEADER_SIZE = 10;  // magic + u16 length
constexpr std::size_t IPV6_HEADER_SIZE = 40;

std::string frame(const std::string& json_text) {
    std::string out(MAGIC);
    // The length field has 16 bits, so json_text may be at most 65535 bytes long.
    wire::put_be<std::uint16_t>(out, static_cast<std::uint16_t>(json_text.size()));
    return out + json_text;
}

}  // namespace

std::string encode_request(std::uint32_t mtu) {
    nlohmann::ordered_json request;
    request["type"] = "clientHandshakeRequest";
    request["mtu"] = mtu;
    return frame(request.dump());
}

std::optional<std::size_t> framed_size(std::string_view bytes) {
    // Compares only as much of the magic as has arrived, so a wrong peer is refused at its first
    // wrong byte and an empty buffer just waits.
    const std::size_t seen = std::min(bytes.size(), MAGIC.size());
    if (bytes.substr(0, seen) != MAGIC.substr(0, seen))
        throw std::runtime_error("the phone did not answer the tunnel handshake");
    if (bytes.size() < HEADER_SIZE)
        return std::nullopt;
    return HEADER_SIZE + wire::get_be<std::uint16_t>(bytes, MAGIC.size());
}

std::string message_json(std::string_view framed) {
    const auto size = framed_size(framed);
    if (!size || framed.size() < *size)
        throw std::runtime_error("tunnel handshake cut short");
    return std::string(framed.substr(HEADER_SIZE, *size - HEADER_SIZE));
}

Parameters parse_response(std::string_view framed) {
    // With exceptions turned off, broken JSON comes back as a discarded value, which is_object()
    // rejects below.
    const auto json = nlohmann::json::parse(message_json(framed), nullptr, false);
    if (!json.is_object() || json.value("type", "") != "serverHandshakeResponse")
        throw std::runtime_error("the phone refused the tunnel handshake");
    try {
        const auto& client = json.at("clientParameters");
        Parameters p;
        p.address = client.at("address").get<std::string>();
        // The netmask alone may be absent; a missing address, MTU or port throws.
        p.netmask = client.value("netmask", "");
        p.mtu = client.at("mtu").get<std::uint32_t>();
        p.server_address = json.at("serverAddress").get<std::string>();
        p.rsd_port = json.at("serverRSDPort").get<std::uint16_t>();
        return p;
    } catch (const nlohmann::json::exception&) {
        throw std::runtime_error("the phone's tunnel handshake lacks its addresses");
    }
}

std::string encode_response(const Parameters& p) {
    nlohmann::ordered_json response;
    response["type"] = "serverHandshakeResponse";
    response["clientParameters"] = {{"address", p.address}, {"netmask", p.netmask}, {"mtu", p.mtu}};
    response["serverAddress"] = p.server_address;
    response["serverRSDPort"] = p.rsd_port;
    return frame(response.dump());
}

std::optional<std::size_t> ipv6_packet_size(std::string_view bytes) {
    if (bytes.size() < IPV6_HEADER_SIZE)
        return std::nullopt;
    if ((static_cast<unsigned char>(bytes[0]) >> 4) != 6)
        throw std::runtime_error("the tunnel carried something that is no IPv6 packet");
    // Bytes 4 and 5 count only what follows the fixed header: 1240 there means a packet of 1280
    // bytes.
    return IPV6_HEADER_SIZE + wire::get_be<std::uint16_t>(bytes, 4);
}

}  // namespace wandrel::device::cdtunnel
