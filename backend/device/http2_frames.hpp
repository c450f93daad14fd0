#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace wandrel::device::http2 {

// The few HTTP/2 pieces RemoteXPC uses: cleartext, no upgrade, no header
// compression (every header block is empty).
enum FrameType : std::uint8_t {
    DATA = 0x0,
    HEADERS = 0x1,
    RST_STREAM = 0x3,
    SETTINGS = 0x4,
    PING = 0x6,
    GOAWAY = 0x7,
    WINDOW_UPDATE = 0x8,
};

inline constexpr std::uint8_t FLAG_ACK = 0x1;
inline constexpr std::uint8_t FLAG_END_HEADERS = 0x4;
inline constexpr std::size_t FRAME_HEADER_SIZE = 9;
inline constexpr std::string_view PREFACE = "PRI * HTTP/2.0\r\n\r\nSM\r\n\r\n";

// The stream the phone answers on and the one it starts its own replies on.
inline constexpr std::uint32_t ROOT_STREAM = 1;
inline constexpr std::uint32_t REPLY_STREAM = 3;

struct Frame {
    std::uint8_t type = DATA;
    std::uint8_t flags = 0;
    std::uint32_t stream = 0;
    std::string payload;
};

std::string encode(const Frame& frame);

// Everything a client writes to open a RemoteXPC connection, in the order
// the phone's daemons expect; a different order makes them hang up. The
// phone's SETTINGS are acknowledged when they arrive (settings_ack).
std::string client_opening();
std::string settings_ack();

// Cuts frames out of a byte stream as it arrives.
class FrameReader {
  public:
    void feed(std::string_view bytes) { buffer_.append(bytes); }
    // The next whole frame, or nothing yet. Throws on a frame larger than
    // any peer of ours sends.
    std::optional<Frame> next();

  private:
    std::string buffer_;
};

}  // namespace wandrel::device::http2
