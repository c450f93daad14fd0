/*
 * Asks a phone over HTTP/2 which services it offers and on which ports. discover_services() sends
 * the client's opening, feeds what it reads to a frame reader, gathers the root stream's payload
 * and cuts XPC messages out of it. services_in() tests each message, and the first with a service
 * dictionary ends the loop.
 */
#include "remote_discovery.hpp"

#include <stdexcept>

#include "backend/device/failure.hpp"
#include "backend/device/http2_frames.hpp"
#include "backend/device/xpc.hpp"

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
                // A port that is no number drops this service alone; the rest of the list still
                // counts.
                continue;
            }
        } else if (const auto* u = std::get_if<std::uint64_t>(&port->v)) {
            number = *u;
        } else if (const auto* i = std::get_if<std::int64_t>(&port->v)) {
            number = static_cast<std::uint64_t>(*i);
        }
        // Keeps what fits a 16-bit port: "58783" passes, while 0 (also left by a value of another
        // type) and 65536 are dropped. A signed -1 became 18446744073709551615 in the cast and is
        // dropped too.
        if (number > 0 && number <= 0xFFFF)
            found.ports[name] = static_cast<std::uint16_t>(number);
    }
    // May be empty: a dictionary without a usable port still ends the search.
    return found;
}

}  // namespace

boost::asio::awaitable<ServicePorts> discover_services(ByteStream& stream,
                                                       ByteStream::Deadline deadline) {
    co_await stream.write(http2::client_opening());
    http2::FrameReader frames;
    std::string root_stream;  // XPC bytes arriving on stream 1
    for (;;) {
        std::string bytes = co_await stream.read_some(deadline);
        // An empty read counts as a refusal, whatever arrived before it.
        if (bytes.empty())
            throw DeviceError(REFUSED_TEXT);
        frames.feed(bytes);
        try {
            while (auto frame = frames.next()) {
                if (frame->type == http2::GOAWAY || frame->type == http2::RST_STREAM)
                    throw DeviceError(REFUSED_TEXT);
                // Payload of another stream would shift the message boundaries in root_stream.
                if (frame->type != http2::DATA || frame->stream != http2::ROOT_STREAM)
                    continue;
                root_stream += frame->payload;
                // A message can span frames and a frame can hold several messages: with 100 of 250
                // bytes here the loop waits for more, with 300 it decodes 250 and keeps 50.
                while (auto size = xpc::framed_size(root_stream)) {
                    if (root_stream.size() < *size)
                        break;
                    const xpc::Message message = xpc::decode(root_stream.substr(0, *size));
                    root_stream.erase(0, *size);
                    if (auto services = services_in(message))
                        co_return *services;
                }
            }
        } catch (const DeviceError&) {
            // Lets the refusal thrown above through as it is, ahead of the handler that words a
            // failure as unreadable data.
            throw;
        } catch (const std::exception& e) {
            throw DeviceError(
                std::string("The phone's service discovery sent something unreadable: ") +
                e.what());
        }
    }
}

}  // namespace wandrel::device
