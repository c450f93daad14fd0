#include "remote_discovery.hpp"

#include <algorithm>
#include <stdexcept>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/this_coro.hpp>

#include "backend/device/failure.hpp"
#include "backend/device/wire/xpc.hpp"

namespace wandrel::device {
namespace {

constexpr const char* REFUSED_TEXT = "The phone's service discovery refused the connection.";

// The services of a handshake message, or nothing when it is some other message.
std::optional<ServicePorts> services_in(const xpc::Message& message) {
    if (!message.body)
        return std::nullopt;
    const xpc::Value* services = message.body->find("Services");
    if (!services || !std::holds_alternative<xpc::Dict>(services->v))
        return std::nullopt;
    ServicePorts found;
    for (const auto& [name, entry] : std::get<xpc::Dict>(services->v)) {
        const xpc::Value* port = entry.find("Port");
        if (!port)
            continue;
        // The phone writes ports as text; accept numbers too.
        std::uint64_t number = 0;
        if (const auto* text = std::get_if<std::string>(&port->v)) {
            try {
                number = std::stoull(*text);
            } catch (const std::exception&) {
                continue;
            }
        } else if (const auto* u = std::get_if<std::uint64_t>(&port->v)) {
            number = *u;
        } else if (const auto* i = std::get_if<std::int64_t>(&port->v)) {
            number = static_cast<std::uint64_t>(*i);
        }
        if (number > 0 && number <= 0xFFFF)
            found.ports[name] = static_cast<std::uint16_t>(number);
        const xpc::Value* properties = entry.find("Properties");
        const xpc::Value* features = properties ? properties->find("Features") : nullptr;
        if (const auto* list = features ? std::get_if<xpc::Array>(&features->v) : nullptr)
            for (const xpc::Value& feature : *list)
                if (const auto* text = std::get_if<std::string>(&feature.v))
                    found.features[name].push_back(*text);
    }
    return found;
}

}  // namespace

namespace asio = boost::asio;

std::string client_handshake(const xpc::Uuid& host) {
    // The values recent clients present; the phone answers with its own.
    xpc::Dict properties{{"RemoteXPCVersionFlags", xpc::Value{std::uint64_t{0x0100000000000006}}},
                         {"SensitivePropertiesVisible", xpc::Value{true}}};
    xpc::Dict body{{"MessageType", xpc::Value{std::string("Handshake")}},
                   {"MessagingProtocolVersion", xpc::Value{std::uint64_t{7}}},
                   {"UUID", xpc::Value{host}},
                   {"Properties", xpc::Value{std::move(properties)}},
                   {"Services", xpc::Value{xpc::Dict{}}}};
    const std::string message = xpc::encode(
        {.flags = xpc::FLAG_ALWAYS | xpc::FLAG_DATA, .id = 1, .body = xpc::Value{std::move(body)}});
    return http2::encode({.type = http2::DATA, .stream = http2::ROOT_STREAM, .payload = message});
}

asio::awaitable<void> open_remote_xpc(ByteStream& stream, http2::FrameReader& frames,
                                      http2::SendWindow& window, std::string service,
                                      ByteStream::Deadline settings_by, std::string first_message) {
    const std::string phone = "The phone's " + service;
    co_await stream.write(http2::client_preface());
    // Nothing goes on a stream before we have acknowledged the phone's
    // SETTINGS: public clients send their first request only after that.
    for (;;) {
        std::optional<http2::Frame> frame;
        try {
            frame = frames.next();
        } catch (const std::exception& e) {
            throw DeviceError(phone + " sent something unreadable: " + e.what());
        }
        if (!frame) {
            std::string bytes;
            try {
                bytes = co_await stream.read_some(settings_by);
            } catch (const DeviceError&) {
                if (std::chrono::steady_clock::now() < settings_by)
                    throw;
                throw DeviceError(phone + " did not start HTTP/2: its SETTINGS never came.");
            }
            if (bytes.empty())
                throw DeviceError(phone + " refused the connection.");
            frames.feed(bytes);
            continue;
        }
        if (frame->type == http2::SETTINGS && !(frame->flags & http2::FLAG_ACK)) {
            window.apply(*frame);
            break;
        }
        if (frame->type == http2::GOAWAY || frame->type == http2::RST_STREAM)
            throw DeviceError(phone + " refused the connection.");
        // The phone may widen our window before its SETTINGS.
        if (!window.apply(*frame))
            throw DeviceError(phone + " sent HTTP/2 frames before its SETTINGS.");
    }
    co_await stream.write(http2::settings_ack() + http2::client_streams() + first_message);
}

asio::awaitable<ServicePorts> DiscoveryConnection::open(ByteStream::Deadline deadline) {
    http2::SendWindow window;
    const auto settings_by = std::min(deadline, std::chrono::steady_clock::now() + settings_wait_);
    // The handshake goes in the opening's write: the phone reads them together.
    co_await open_remote_xpc(*stream_, frames_, window, "service discovery", settings_by,
                             client_handshake(host_));
    co_await handle_frames();
    while (!services_) {
        std::string bytes = co_await stream_->read_some(deadline);
        if (bytes.empty())
            throw DeviceError(REFUSED_TEXT);
        frames_.feed(bytes);
        co_await handle_frames();
    }
    asio::co_spawn(co_await asio::this_coro::executor, answer_pings(shared_from_this()),
                   asio::detached);
    co_return *services_;
}

asio::awaitable<void> DiscoveryConnection::answer_pings(std::shared_ptr<DiscoveryConnection> self) {
    try {
        for (;;) {
            std::string bytes = co_await self->stream_->read_some(ByteStream::never());
            if (bytes.empty())
                co_return;
            self->frames_.feed(bytes);
            co_await self->handle_frames();
        }
    } catch (const std::exception&) {
        // The tunnel going away says the rest.
    }
}

asio::awaitable<void> DiscoveryConnection::handle_frames() {
    try {
        // (g++ 12: no braced lists or condition variables around co_await.)
        for (;;) {
            std::optional<http2::Frame> frame = frames_.next();
            if (!frame)
                break;
            if (frame->type == http2::GOAWAY || frame->type == http2::RST_STREAM)
                throw DeviceError(REFUSED_TEXT);
            if (frame->type == http2::SETTINGS && !(frame->flags & http2::FLAG_ACK)) {
                co_await stream_->write(http2::settings_ack());
                continue;
            }
            if (frame->type == http2::PING && !(frame->flags & http2::FLAG_ACK)) {
                http2::Frame pong;
                pong.type = http2::PING;
                pong.flags = http2::FLAG_ACK;
                pong.payload = frame->payload;
                std::string bytes = http2::encode(pong);
                co_await stream_->write(std::move(bytes));
                continue;
            }
            if (frame->type != http2::DATA || frame->stream != http2::ROOT_STREAM || services_)
                continue;
            root_stream_ += frame->payload;
            for (;;) {
                const std::optional<std::size_t> size = xpc::framed_size(root_stream_);
                if (!size || root_stream_.size() < *size)
                    break;
                const xpc::Message message = xpc::decode(root_stream_.substr(0, *size));
                root_stream_.erase(0, *size);
                if (auto services = services_in(message)) {
                    services_ = std::move(services);
                    break;
                }
            }
        }
    } catch (const DeviceError&) {
        throw;
    } catch (const std::exception& e) {
        throw DeviceError(std::string("The phone's service discovery sent something unreadable: ") +
                          e.what());
    }
}

}  // namespace wandrel::device
