#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

namespace wandrel::device::dtx {

// The message format of the developer instruments: a 32-byte fragment
// header, a 16-byte payload header, the arguments ("aux") and the payload,
// all little-endian.
inline constexpr std::uint32_t MAGIC = 0x1F3D5B79;
inline constexpr std::size_t FRAGMENT_HEADER_SIZE = 32;

enum PayloadType : std::uint8_t {
    OK = 0,
    DATA = 1,
    DISPATCH = 2,
    OBJECT = 3,
    ERROR = 4,
};
// Set beside the type by some writers when a reply is expected.
inline constexpr std::uint32_t EXPECTS_REPLY_FLAG = 0x1000;

enum AuxType : std::uint32_t {
    AUX_STRING = 1,
    AUX_OBJECT = 2,  // a keyed archive
    AUX_INT32 = 3,
    AUX_INT64 = 6,
    AUX_DOUBLE = 9,
};

struct Aux {
    std::uint32_t type = AUX_INT32;
    std::string data;  // the value's bytes, without any length prefix
    friend bool operator==(const Aux&, const Aux&) = default;
};

Aux aux_int32(std::int32_t v);
Aux aux_object(const nlohmann::ordered_json& value);
// The argument as a value: numbers for the number types, the unarchived
// object, or the text.
nlohmann::ordered_json aux_value(const Aux& aux);

struct Message {
    std::uint32_t id = 0;
    std::uint32_t conversation = 0;  // 0 for a request, 1 and up for replies
    std::int32_t channel = 0;        // negated on messages the phone starts
    bool expects_reply = false;
    std::uint32_t payload_flags = OK;
    std::vector<Aux> aux;
    std::string payload;  // a keyed archive, or nothing

    PayloadType type() const { return static_cast<PayloadType>(payload_flags & 0xFF); }
};

// A method call: the selector archived as the payload.
Message call(std::uint32_t id, std::int32_t channel, bool expects_reply, std::string_view selector,
             std::vector<Aux> aux = {});
// An empty answer to a message of the phone's that wants one.
Message reply_ack(const Message& request);

std::string encode(const Message& message);

// The payload unarchived (a selector, a return value), or null when empty.
nlohmann::ordered_json payload_value(const Message& message);

// Cuts messages out of a byte stream, joining fragmented ones. Throws
// std::runtime_error on bytes that are no DTX.
class Reader {
  public:
    void feed(std::string_view bytes) { buffer_.append(bytes); }
    std::optional<Message> next();

  private:
    std::string buffer_;
    std::map<std::uint32_t, std::string> partial_;  // message id -> body so far
};

}  // namespace wandrel::device::dtx
