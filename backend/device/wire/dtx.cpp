/*
 * Turns method calls and acknowledgements into DTX bytes, and cuts incoming bytes back into
 * messages. On the way out, call() or reply_ack() fills a Message and encode() writes it as a
 * single fragment. On the way in, feed() fills the Reader's buffer and next() takes out one
 * message at a time, returning nothing when more bytes are needed. Fragments are gathered by
 * message id until the last one arrives, then decode_body splits the joined body into arguments
 * and payload. Object arguments and payloads are keyed archives, opened only when aux_value or
 * payload_value is called.
 */
#include "dtx.hpp"

#include <bit>
#include <stdexcept>

#include "backend/device/wire/keyed_archive.hpp"
#include "backend/device/wire/wire_bytes.hpp"

namespace wandrel::device::dtx {
namespace {

using nlohmann::ordered_json;
using wire::put_le;

constexpr std::uint64_t AUX_MAGIC = 0x1F0;
constexpr std::uint32_t AUX_ENTRY_MARK = 10;
constexpr std::size_t PAYLOAD_HEADER_SIZE = 16;
// Far beyond anything the location service sends.
constexpr std::size_t MAX_MESSAGE = 64 * 1024 * 1024;

std::string encode_aux(const std::vector<Aux>& aux) {
    // Without arguments not even the 16-byte block header is written, and decode_aux reads empty
    // bytes as no arguments.
    if (aux.empty())
        return {};
    std::string entries;
    for (const Aux& a : aux) {
        put_le<std::uint32_t>(entries, AUX_ENTRY_MARK);
        put_le<std::uint32_t>(entries, a.type);
        // Only objects and strings carry a length, since a number's type fixes its width. An int32
        // entry is thus 12 bytes: mark, type and value.
        if (a.type == AUX_OBJECT || a.type == AUX_STRING)
            put_le<std::uint32_t>(entries, static_cast<std::uint32_t>(a.data.size()));
        entries += a.data;
    }
    std::string out;
    put_le<std::uint64_t>(out, AUX_MAGIC);
    put_le<std::uint64_t>(out, entries.size());
    return out + entries;
}

std::vector<Aux> decode_aux(std::string_view bytes) {
    std::vector<Aux> aux;
    if (bytes.empty())
        return aux;
    wire::LeReader r(bytes, "DTX arguments");
    r.get<std::uint64_t>();  // the 0x1F0 mark
    const auto length = r.get<std::uint64_t>();
    if (length > r.left())
        throw std::runtime_error("DTX arguments ends early");
    while (r.left() > 0) {
        r.get<std::uint32_t>();  // entry mark
        Aux a;
        a.type = r.get<std::uint32_t>();
        switch (a.type) {
            case AUX_STRING:
            case AUX_OBJECT:
                a.data = r.take(r.get<std::uint32_t>());
                break;
            case AUX_INT32:
                a.data = r.take(4);
                break;
            case AUX_INT64:
            case AUX_DOUBLE:
                a.data = r.take(8);
                break;
            default:
                throw std::runtime_error("DTX argument of unknown type " + std::to_string(a.type));
        }
        aux.push_back(std::move(a));
    }
    return aux;
}

// The header must hold the 32 fixed bytes; the body is everything after the header, already joined
// if it came in fragments.
Message decode_body(const std::string_view header, std::string_view body) {
    Message m;
    m.id = wire::get_le<std::uint32_t>(header, 16);
    m.conversation = wire::get_le<std::uint32_t>(header, 20);
    m.channel = wire::get_le<std::int32_t>(header, 24);
    m.expects_reply = (wire::get_le<std::uint32_t>(header, 28) & 1) != 0;
    // A message may be a bare header; it then keeps the default flags, with no arguments and no
    // payload.
    if (body.empty())
        return m;
    wire::LeReader r(body, "DTX message");
    m.payload_flags = r.get<std::uint32_t>();
    const auto aux_length = r.get<std::uint32_t>();
    const auto total = r.get<std::uint64_t>();
    // total covers arguments and payload together, so 28 bytes of arguments in a total of 100
    // leave 72 of payload. Checking it first keeps the subtraction below from wrapping around.
    if (total < aux_length || total > r.left())
        throw std::runtime_error("DTX message lengths disagree");
    m.aux = decode_aux(r.take(aux_length));
    m.payload = r.take(total - aux_length);
    return m;
}

}  // namespace

Aux aux_int32(std::int32_t v) {
    Aux a{.type = AUX_INT32};
    // The cast keeps the bit pattern, so a negative number reads back unchanged in aux_value.
    put_le<std::uint32_t>(a.data, static_cast<std::uint32_t>(v));
    return a;
}

Aux aux_object(const ordered_json& value) {
    return {.type = AUX_OBJECT, .data = keyed_archive::archive(value)};
}

ordered_json aux_value(const Aux& aux) {
    switch (aux.type) {
        case AUX_INT32:
            return wire::get_le<std::int32_t>(aux.data, 0);
        case AUX_INT64:
            return wire::get_le<std::int64_t>(aux.data, 0);
        case AUX_DOUBLE:
            return std::bit_cast<double>(wire::get_le<std::uint64_t>(aux.data, 0));
        case AUX_OBJECT:
            return keyed_archive::unarchive(aux.data);
        // Strings land here, and so does an unlisted type: the raw bytes are returned as text.
        default:
            return aux.data;
    }
}

Message call(std::uint32_t id, std::int32_t channel, bool expects_reply, std::string_view selector,
             std::vector<Aux> aux) {
    // The expected reply is noted twice, in the header field that encode() writes and in the
    // flags. Those become 0x1002 with a reply, and type() still sees DISPATCH because it masks the
    // low byte.
    return {.id = id,
            .channel = channel,
            .expects_reply = expects_reply,
            .payload_flags = DISPATCH | (expects_reply ? EXPECTS_REPLY_FLAG : 0),
            .aux = std::move(aux),
            .payload = keyed_archive::archive(std::string(selector))};
}

// Keeps the request's id and channel and raises the conversation by one, so a request at 0 is
// answered at 1.
Message reply_ack(const Message& request) {
    return {.id = request.id,
            .conversation = request.conversation + 1,
            .channel = request.channel,
            .payload_flags = OK};
}

std::string encode(const Message& m) {
    const std::string aux = encode_aux(m.aux);
    std::string out;
    put_le<std::uint32_t>(out, MAGIC);
    put_le<std::uint32_t>(out, FRAGMENT_HEADER_SIZE);
    put_le<std::uint16_t>(out, 0);  // fragment index
    put_le<std::uint16_t>(out, 1);  // fragment count
    // This length includes the payload header, while the 64-bit total further down does not: 28
    // bytes of arguments and 100 of payload give 144 here and 128 there.
    put_le<std::uint32_t>(
        out, static_cast<std::uint32_t>(PAYLOAD_HEADER_SIZE + aux.size() + m.payload.size()));
    put_le<std::uint32_t>(out, m.id);
    put_le<std::uint32_t>(out, m.conversation);
    put_le<std::int32_t>(out, m.channel);
    put_le<std::uint32_t>(out, m.expects_reply ? 1 : 0);
    put_le<std::uint32_t>(out, m.payload_flags);
    put_le<std::uint32_t>(out, static_cast<std::uint32_t>(aux.size()));
    put_le<std::uint64_t>(out, aux.size() + m.payload.size());
    return out + aux + m.payload;
}

ordered_json payload_value(const Message& m) {
    if (m.payload.empty())
        return nullptr;
    return keyed_archive::unarchive(m.payload);
}

std::optional<Message> Reader::next() {
    for (;;) {
        if (buffer_.size() < FRAGMENT_HEADER_SIZE)
            return std::nullopt;
        if (wire::get_le<std::uint32_t>(buffer_, 0) != MAGIC)
            throw std::runtime_error("the instruments service sent something that is no DTX");
        // A header may be longer than 32 bytes; the extra bytes are skipped, as the body starts at
        // header_size.
        const auto header_size = wire::get_le<std::uint32_t>(buffer_, 4);
        const auto index = wire::get_le<std::uint16_t>(buffer_, 8);
        const auto count = wire::get_le<std::uint16_t>(buffer_, 10);
        const auto size = wire::get_le<std::uint32_t>(buffer_, 12);
        const auto id = wire::get_le<std::uint32_t>(buffer_, 16);
        // The size is limited before waiting for the body, so a bogus length can't make the buffer
        // grow without end.
        if (header_size < FRAGMENT_HEADER_SIZE || size > MAX_MESSAGE || count == 0)
            throw std::runtime_error("DTX fragment header is malformed");
        // The first of several fragments announces the whole and carries nothing.
        const std::size_t carried = (count > 1 && index == 0) ? 0 : size;
        // Nothing has been removed yet, so the next call reads this same header again once more
        // bytes are fed.
        if (buffer_.size() < header_size + carried)
            return std::nullopt;
        const std::string header = buffer_.substr(0, FRAGMENT_HEADER_SIZE);
        std::string body = buffer_.substr(header_size, carried);
        buffer_.erase(0, header_size + carried);
        if (count == 1)
            return decode_body(header, body);
        // Each id has its own body, so fragments of different messages may interleave. Those of
        // one message are joined in the order they arrive.
        std::string& joined = partial_[id];
        joined += body;
        if (joined.size() > MAX_MESSAGE)
            throw std::runtime_error("DTX message too large");
        // With a count of 3, fragment 0 adds nothing, 1 and 2 add their bytes, and 2 completes the
        // message. The last fragment's header supplies the channel and conversation.
        if (index + 1 == count) {
            Message m = decode_body(header, joined);
            partial_.erase(id);
            return m;
        }
    }
}

}  // namespace wandrel::device::dtx
