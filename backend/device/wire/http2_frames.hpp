#pragma once

#include <cstdint>
#include <map>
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
inline constexpr std::uint8_t FLAG_END_STREAM = 0x1;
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

// A client opens a RemoteXPC connection in two parts: the preface (the
// magic, our SETTINGS and the connection's window), then, once the phone's
// SETTINGS have come and been acknowledged (settings_ack), the streams'
// opening, in the order the phone's daemons expect; a different order makes
// them hang up.
std::string client_preface();
std::string client_streams();
std::string settings_ack();

// How much the peer lets us send (HTTP/2 flow control), from its SETTINGS
// and WINDOW_UPDATE frames: the connection's window, each stream's, and the
// largest frame it takes. Needed to push files larger than one window.
class SendWindow {
  public:
    // Takes a frame from the peer; true when it was one about flow control.
    bool apply(const Frame& frame);
    // How many bytes the next DATA frame on `stream` may carry now.
    std::size_t budget(std::uint32_t stream) const;
    void spend(std::uint32_t stream, std::size_t bytes);

  private:
    std::int64_t connection_ = 65535;
    std::int64_t initial_ = 65535;
    std::size_t max_frame_ = 16384;
    std::map<std::uint32_t, std::int64_t> streams_;  // those that differ from initial_
};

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
