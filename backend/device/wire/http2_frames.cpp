/*
 * Builds and parses HTTP/2 frames as byte strings and keeps count of how much may be sent. The
 * opening sequences and the acknowledgement are strings of frames laid out by encode; sending them
 * is left to the caller. Received bytes go into FrameReader::feed and come out of next as whole
 * frames, and SendWindow::apply picks out those that change the windows. Before a DATA frame the
 * sender asks budget and then reports the bytes with spend, since budget itself changes nothing.
 */
#include "http2_frames.hpp"

#include <algorithm>
#include <stdexcept>

#include "backend/device/wire/wire_bytes.hpp"
#include "backend/device/wire/xpc.hpp"

namespace wandrel::device::http2 {
namespace {

constexpr std::uint16_t SETTINGS_MAX_CONCURRENT_STREAMS = 0x3;
constexpr std::uint16_t SETTINGS_INITIAL_WINDOW_SIZE = 0x4;
constexpr std::uint16_t SETTINGS_MAX_FRAME_SIZE = 0x5;
// Announced twice: in SETTINGS for the streams, and by WINDOW_UPDATE for the connection, whose
// window SETTINGS cannot change.
constexpr std::uint32_t WINDOW = 16 * 1024 * 1024;
constexpr std::uint32_t DEFAULT_WINDOW = 65535;
// We advertise no larger frame size than the 16 KiB default; a peer sending
// far more than that is broken.
constexpr std::size_t MAX_FRAME = 1024 * 1024;

std::string settings_payload() {
    std::string p;
    wire::put_be<std::uint16_t>(p, SETTINGS_MAX_CONCURRENT_STREAMS);
    wire::put_be<std::uint32_t>(p, 100);
    wire::put_be<std::uint16_t>(p, SETTINGS_INITIAL_WINDOW_SIZE);
    wire::put_be<std::uint32_t>(p, WINDOW);
    return p;
}

// With no body the result is the bare 24-byte wrapper, its payload size 0.
std::string xpc_wrapper(std::uint32_t flags, std::optional<xpc::Value> body = std::nullopt) {
    return xpc::encode({.flags = flags, .id = 0, .body = std::move(body)});
}

}  // namespace

std::string encode(const Frame& frame) {
    std::string out;
    // The length field has 24 bits, so a payload must stay below 16 MiB. For 70000 bytes
    // (0x011170) the first byte is 0x01 and the next two are 0x1170.
    const auto length = static_cast<std::uint32_t>(frame.payload.size());
    out += static_cast<char>((length >> 16) & 0xFF);
    wire::put_be<std::uint16_t>(out, static_cast<std::uint16_t>(length & 0xFFFF));
    out += static_cast<char>(frame.type);
    out += static_cast<char>(frame.flags);
    // The top bit of the stream number is reserved in HTTP/2 and goes out as 0.
    wire::put_be<std::uint32_t>(out, frame.stream & 0x7FFFFFFF);
    out += frame.payload;
    return out;
}

std::string client_preface() {
    std::string increment;
    // WINDOW_UPDATE carries a difference, not a total: 16777216 - 65535 = 16711681.
    wire::put_be<std::uint32_t>(increment, WINDOW - DEFAULT_WINDOW);

    std::string out(PREFACE);
    out += encode({.type = SETTINGS, .payload = settings_payload()});
    out += encode({.type = WINDOW_UPDATE, .payload = increment});
    return out;
}

std::string client_streams() {
    std::string out = encode({.type = HEADERS, .flags = FLAG_END_HEADERS, .stream = ROOT_STREAM});
    out += encode({.type = DATA,
                   .stream = ROOT_STREAM,
                   .payload = xpc_wrapper(xpc::FLAG_ALWAYS, xpc::Value{xpc::Dict{}})});
    out += encode({.type = HEADERS, .flags = FLAG_END_HEADERS, .stream = REPLY_STREAM});
    out += encode({.type = DATA, .stream = ROOT_STREAM, .payload = xpc_wrapper(0x201)});
    out += encode({.type = DATA,
                   .stream = REPLY_STREAM,
                   .payload = xpc_wrapper(xpc::FLAG_ALWAYS | xpc::FLAG_INIT_HANDSHAKE)});
    return out;
}

std::string settings_ack() {
    return encode({.type = SETTINGS, .flags = FLAG_ACK});
}

bool SendWindow::apply(const Frame& frame) {
    if (frame.type == WINDOW_UPDATE && frame.payload.size() == 4) {
        const std::int64_t increment = wire::get_be<std::uint32_t>(frame.payload, 0) & 0x7FFFFFFF;
        // Stream 0 means the connection as a whole. A stream not seen before starts from initial_
        // and then gets the increment.
        if (frame.stream == 0)
            connection_ += increment;
        else
            streams_.try_emplace(frame.stream, initial_).first->second += increment;
        return true;
    }
    if (frame.type != SETTINGS || (frame.flags & FLAG_ACK))
        return false;
    // A setting is a 2-byte id and a 4-byte value; a remainder shorter than 6 bytes is ignored.
    for (std::size_t at = 0; at + 6 <= frame.payload.size(); at += 6) {
        const auto id = wire::get_be<std::uint16_t>(frame.payload, at);
        const auto value = wire::get_be<std::uint32_t>(frame.payload, at + 2);
        if (id == SETTINGS_INITIAL_WINDOW_SIZE) {
            // A new initial size moves every open stream's window with it.
            for (auto& [stream, window] : streams_)
                window += static_cast<std::int64_t>(value) - initial_;
            // Set after the loop, which needs the old size: going from 65535 to 131070 lifts a
            // stream at 1000 to 66535. A smaller size can take a window below zero.
            initial_ = value;
        } else if (id == SETTINGS_MAX_FRAME_SIZE) {
            max_frame_ = value;
        }
    }
    return true;
}

std::size_t SendWindow::budget(std::uint32_t stream) const {
    const auto it = streams_.find(stream);
    const std::int64_t window = std::min(connection_, it == streams_.end() ? initial_ : it->second);
    // The sign is tested before the cast, which would turn a negative window into a huge size.
    // With 40000 left on the connection, 20000 on the stream and 16384 per frame, the answer is
    // 16384.
    return window <= 0 ? 0 : std::min(static_cast<std::size_t>(window), max_frame_);
}

// Charges both the connection and the stream, without checking either; the caller keeps within
// budget.
void SendWindow::spend(std::uint32_t stream, std::size_t bytes) {
    connection_ -= static_cast<std::int64_t>(bytes);
    streams_.try_emplace(stream, initial_).first->second -= static_cast<std::int64_t>(bytes);
}

// Leaves buffer_ untouched until a frame is complete. One feed can complete several frames, so
// callers go on until nothing comes back.
std::optional<Frame> FrameReader::next() {
    if (buffer_.size() < FRAME_HEADER_SIZE)
        return std::nullopt;
    const std::size_t length =
        (static_cast<std::size_t>(wire::get_be<std::uint8_t>(buffer_, 0)) << 16) |
        wire::get_be<std::uint16_t>(buffer_, 1);
    // Tested on the header alone, before waiting for the payload, so an oversized frame is not
    // buffered first.
    if (length > MAX_FRAME)
        throw std::runtime_error("HTTP/2 frame too large");
    if (buffer_.size() < FRAME_HEADER_SIZE + length)
        return std::nullopt;
    Frame frame;
    frame.type = static_cast<std::uint8_t>(buffer_[3]);
    frame.flags = static_cast<std::uint8_t>(buffer_[4]);
    frame.stream = wire::get_be<std::uint32_t>(buffer_, 5) & 0x7FFFFFFF;
    frame.payload = buffer_.substr(FRAME_HEADER_SIZE, length);
    buffer_.erase(0, FRAME_HEADER_SIZE + length);
    return frame;
}

}  // namespace wandrel::device::http2
