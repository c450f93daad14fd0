#pragma once

#include <array>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

namespace wandrel::device::xpc {

// The values of Apple's XPC wire format, as RemoteXPC carries them.
struct Value;
using Null = std::monostate;
using Data = std::vector<std::uint8_t>;
using Uuid = std::array<std::uint8_t, 16>;
using Array = std::vector<Value>;
using Dict = std::vector<std::pair<std::string, Value>>;  // keys in their order

// A file announced in a message whose bytes follow on an HTTP/2 stream of
// their own: the stream's first message carries `id`. On the wire the size
// is a dictionary {"s": size} after the id.
struct FileTransfer {
    std::uint64_t id = 0;
    std::uint64_t size = 0;
    friend bool operator==(const FileTransfer&, const FileTransfer&) = default;
};

struct Value {
    std::variant<Null, bool, std::int64_t, std::uint64_t, double, Data, std::string, Uuid, Array,
                 Dict, FileTransfer>
        v;

    // The member named `key` of a dictionary, or nothing.
    const Value* find(std::string_view key) const;
    friend bool operator==(const Value&, const Value&) = default;
};

inline constexpr std::uint32_t FLAG_ALWAYS = 0x1;
inline constexpr std::uint32_t FLAG_DATA = 0x100;
inline constexpr std::uint32_t FLAG_WANTING_REPLY = 0x10000;
inline constexpr std::uint32_t FLAG_REPLY = 0x20000;
inline constexpr std::uint32_t FLAG_FILE_TX_STREAM_REQUEST = 0x100000;
inline constexpr std::uint32_t FLAG_FILE_TX_STREAM_RESPONSE = 0x200000;
inline constexpr std::uint32_t FLAG_INIT_HANDSHAKE = 0x400000;

struct Message {
    std::uint32_t flags = FLAG_ALWAYS;
    std::uint64_t id = 0;
    std::optional<Value> body;  // nothing: the wrapper alone
};

std::string encode(const Message& message);

// Reads one whole message; throws std::runtime_error on anything malformed.
Message decode(std::string_view bytes);

// How many bytes the message at the start of `bytes` takes, once its
// 24-byte wrapper is there; nothing before that.
std::optional<std::size_t> framed_size(std::string_view bytes);

}  // namespace wandrel::device::xpc
