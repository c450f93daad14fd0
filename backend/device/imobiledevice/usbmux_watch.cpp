/*
 * Keeps a subscription to usbmuxd open and turns its attach and detach messages into DeviceEvents.
 * follow_usbmuxd connects through connect_usbmuxd, writes one Listen request, checks the Result,
 * then loops over read_message until an exception ends it. The map from DeviceID to serial is
 * local to that coroutine, so a new subscription starts with an empty one. The handler runs inside
 * the loop, so the next message is not read until it returns.
 */
#include "usbmux_watch.hpp"

#include <array>
#include <cstdint>
#include <cstdlib>
#include <map>
#include <utility>

#include <boost/asio/connect.hpp>
#include <boost/asio/generic/stream_protocol.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/local/stream_protocol.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>

#include "backend/device/failure.hpp"
#include "backend/device/wire/plist_tools.hpp"
#include "backend/platform/usbmuxd_address.hpp"

namespace wandrel::device {

namespace asio = boost::asio;
using asio::awaitable;
using asio::use_awaitable;
using Socket = asio::generic::stream_protocol::socket;

namespace {

constexpr std::uint32_t PLIST_VERSION = 1;
constexpr std::uint32_t PLIST_MESSAGE = 8;
// Far above any attach message; a bigger length means the stream is broken.
constexpr std::uint32_t LARGEST_MESSAGE = 1 << 20;

// Lowest byte first, whatever the byte order of this computer: 300 (0x12c) becomes 2c 01 00 00.
void put_u32(std::string& out, std::uint32_t v) {
    for (int i = 0; i < 4; ++i)
        out.push_back(static_cast<char>((v >> (8 * i)) & 0xff));
}

std::uint32_t get_u32(const unsigned char* p) {
    // The top byte is widened before its shift: as an int, a value of 128 or more would run into
    // the sign bit.
    return p[0] | (p[1] << 8) | (p[2] << 16) | (static_cast<std::uint32_t>(p[3]) << 24);
}

// Gives 0 for a null dict, a missing key or a node that is no unsigned integer, so a caller can't
// tell these from a real 0.
std::uint64_t plist_number(plist_t dict, const char* key) {
    plist_t node = dict ? plist_dict_get_item(dict, key) : nullptr;
    std::uint64_t value = 0;
    if (node && plist_get_node_type(node) == PLIST_UINT)
        plist_get_uint_val(node, &value);
    return value;
}

awaitable<Socket> connect_usbmuxd(asio::any_io_executor executor) {
    const std::string address = usbmuxd_address();
    Socket socket(executor);
    // "UNIX:/path" and a bare "/path" both mean a local socket; substr(5) drops the prefix.
    if (address.rfind("UNIX:", 0) == 0 || address.front() == '/') {
        const std::string path = address.front() == '/' ? address : address.substr(5);
        asio::generic::stream_protocol::endpoint endpoint{
            asio::local::stream_protocol::endpoint(path)};
        co_await socket.async_connect(endpoint, use_awaitable);
        co_return socket;
    }
    // host:port, or [v6]:port
    const auto colon = address.rfind(':');
    if (colon == std::string::npos)
        throw DeviceError("usbmuxd's address is not one of UNIX:/path or host:port: " + address);
    // Split at the last colon, as an IPv6 host has colons of its own: "[::1]:1234" gives "[::1]"
    // and "1234", and the brackets go before the lookup.
    std::string host = address.substr(0, colon);
    if (host.size() >= 2 && host.front() == '[' && host.back() == ']')
        host = host.substr(1, host.size() - 2);
    asio::ip::tcp::resolver resolver(executor);
    const auto found =
        co_await resolver.async_resolve(host, address.substr(colon + 1), use_awaitable);
    std::optional<boost::system::system_error> last;
    for (const auto& entry : found) {
        boost::system::error_code ec;
        // A failed attempt can leave the socket open for that address's protocol. Once closed,
        // async_connect opens it anew, so an IPv4 address can follow an IPv6 one.
        socket.close(ec);
        try {
            co_await socket.async_connect(
                asio::generic::stream_protocol::endpoint(entry.endpoint()), use_awaitable);
            co_return socket;
        } catch (const boost::system::system_error& e) {
            // Kept rather than thrown, as a later address may still answer; if none does, the last
            // error is the one reported.
            last = e;
        }
    }
    if (last)
        throw *last;
    throw DeviceError("usbmuxd's address " + address + " names no host");
}

awaitable<Plist> read_message(Socket& socket) {
    std::array<unsigned char, 16> header{};
    co_await asio::async_read(socket, asio::buffer(header), use_awaitable);
    const std::uint32_t length = get_u32(header.data());
    // The length counts the header too, so anything under 16 would wrap around in the subtraction
    // below. The upper limit bounds the allocation.
    if (length < header.size() || length > LARGEST_MESSAGE)
        throw DeviceError("usbmuxd sent a message of impossible length");
    std::string payload(length - header.size(), '\0');
    co_await asio::async_read(socket, asio::buffer(payload), use_awaitable);
    plist_t parsed = nullptr;
    plist_from_memory(payload.data(), static_cast<std::uint32_t>(payload.size()), &parsed);
    Plist message(parsed);
    if (!message || plist_get_node_type(message.get()) != PLIST_DICT)
        throw DeviceError("usbmuxd sent a message that is no dictionary");
    co_return message;
}

// Scans the values, since the map is keyed by DeviceID. It is asked before an attach is stored and
// after a detach is erased, so the answer is about the phone's other connections.
bool names_phone(const std::map<std::uint64_t, std::string>& serials, const std::string& serial) {
    for (const auto& [id, s] : serials)
        if (s == serial)
            return true;
    return false;
}

}  // namespace

std::string usbmuxd_address() {
    // A variable that is set but empty counts as unset.
    if (const char* env = std::getenv("USBMUXD_SOCKET_ADDRESS"); env && *env)
        return env;
    return platform::default_usbmuxd_address();
}

awaitable<void> follow_usbmuxd(asio::any_io_executor executor,
                               std::function<void(const DeviceEvent&)> on_event) {
    Socket socket(executor);
    try {
        socket = co_await connect_usbmuxd(executor);

        Plist listen(plist_new_dict());
        plist_dict_set_item(listen.get(), "ClientVersionString", plist_new_string("wandrel"));
        plist_dict_set_item(listen.get(), "MessageType", plist_new_string("Listen"));
        plist_dict_set_item(listen.get(), "ProgName", plist_new_string("wandrel"));
        plist_dict_set_item(listen.get(), "kLibUSBMuxVersion", plist_new_uint(3));
        const std::string xml = plist_xml(listen.get());
        std::string frame;
        // The length covers the 16 header bytes: 400 bytes of XML make 416.
        put_u32(frame, static_cast<std::uint32_t>(16 + xml.size()));
        put_u32(frame, PLIST_VERSION);
        put_u32(frame, PLIST_MESSAGE);
        put_u32(frame, 1);
        frame += xml;
        co_await asio::async_write(socket, asio::buffer(frame), use_awaitable);

        Plist result = co_await read_message(socket);
        if (plist_text(result.get(), "MessageType") != "Result" ||
            plist_number(result.get(), "Number") != 0)
            throw DeviceError("usbmuxd refused to report phones being plugged in");
        // Sent once, after usbmuxd accepted the request and before the first attach is read.
        on_event(DeviceEvent{DeviceEvent::Kind::listening, "", ""});

        // A detach names the phone by the number its attach gave it.
        std::map<std::uint64_t, std::string> serials;
        for (;;) {
            Plist message = co_await read_message(socket);
            const std::string type = plist_text(message.get(), "MessageType");
            const std::uint64_t id = plist_number(message.get(), "DeviceID");
            if (type == "Attached") {
                plist_t props = plist_dict_get_item(message.get(), "Properties");
                DeviceEvent event{DeviceEvent::Kind::attached, plist_text(props, "SerialNumber"),
                                  plist_text(props, "ConnectionType")};
                if (event.serial.empty())
                    continue;
                // A phone attached as 5 by cable and then as 9 by network is reported once, at 5.
                // Detaching 5 stays silent because 9 still names it; detaching 9 reports it gone.
                const bool first = !names_phone(serials, event.serial);
                serials[id] = event.serial;
                if (first)
                    on_event(event);
            } else if (type == "Detached") {
                const auto known = serials.find(id);
                // An id that was not stored, such as one whose attach had no serial, has no phone
                // to report.
                if (known == serials.end())
                    continue;
                DeviceEvent event{DeviceEvent::Kind::detached, known->second, ""};
                serials.erase(known);
                // The same phone may be there twice (by cable and by network).
                if (!names_phone(serials, event.serial))
                    on_event(event);
            }
            // "Paired" and anything newer: nothing the list shows.
        }
    } catch (const boost::system::system_error& e) {
        // Cancelling aborts the pending socket operation, which lands here and is the one normal
        // end.
        if (e.code() == asio::error::operation_aborted)
            co_return;
        throw DeviceError("usbmuxd: " + e.code().message());
    }
}

}  // namespace wandrel::device
