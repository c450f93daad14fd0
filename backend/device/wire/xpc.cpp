/*
 * Writes and reads XPC messages: a 24-byte wrapper and, when there is a body, a payload of mark,
 * version and one tree of values. encode builds the payload first because the wrapper states its
 * size, and write descends the tree by variant type. On the way in, framed_size tells from the
 * wrapper how many bytes to gather, and decode wants exactly those and has Reader rebuild the
 * tree. Reader passes over value types it does not know inside containers but throws on damaged
 * structure.
 */
#include "xpc.hpp"

#include <cstring>
#include <stdexcept>

#include "backend/device/wire/wire_bytes.hpp"

namespace wandrel::device::xpc {
namespace {

constexpr std::uint32_t WRAPPER_MAGIC = 0x29B00B92;
constexpr std::uint32_t PAYLOAD_MAGIC = 0x42133742;
constexpr std::uint32_t PAYLOAD_VERSION = 5;
// Mark 4, flags 4, payload size 8 and id 8 bytes.
constexpr std::size_t WRAPPER_SIZE = 24;

// The 32-bit base matters: put_le takes the width it writes from its argument's type.
enum Type : std::uint32_t {
    T_NULL = 0x1000,
    T_BOOL = 0x2000,
    T_INT64 = 0x3000,
    T_UINT64 = 0x4000,
    T_DOUBLE = 0x5000,
    T_DATE = 0x7000,
    T_DATA = 0x8000,
    T_STRING = 0x9000,
    T_UUID = 0xA000,
    T_ARRAY = 0xE000,
    T_DICT = 0xF000,
    T_FILE_TRANSFER = 0x1A000,
};

// Little-endian throughout, whatever the host.
using wire::put_le;

// Counts from the start of the payload, whereas Reader counts from the start of the message. The
// two agree because the wrapper's 24 bytes are a multiple of 4.
void pad4(std::string& out) {
    while (out.size() % 4)
        out += '\0';
}

void put_bytes_padded(std::string& out, const void* data, std::size_t n) {
    out.append(static_cast<const char*>(data), n);
    pad4(out);
}

void write(std::string& out, const Value& value);

template <typename Items, typename Each>
void write_container(std::string& out, std::uint32_t type, const Items& items, Each each) {
    put_le(out, type);
    // The length is known only after the items are written, so zeros hold its place until then.
    const std::size_t length_at = out.size();
    put_le<std::uint32_t>(out, 0);
    put_le<std::uint32_t>(out, static_cast<std::uint32_t>(items.size()));
    for (const auto& item : items)
        each(item);
    // Counts what follows the length field, the item count included: an empty container has length
    // 4.
    const auto length = static_cast<std::uint32_t>(out.size() - length_at - 4);
    for (int i = 0; i < 4; ++i)
        out[length_at + static_cast<std::size_t>(i)] =
            static_cast<char>((length >> (8 * i)) & 0xFF);
}

void write(std::string& out, const Value& value) {
    std::visit(
        [&](const auto& v) {
            using V = std::decay_t<decltype(v)>;
            if constexpr (std::is_same_v<V, Null>) {
                put_le(out, T_NULL);
            } else if constexpr (std::is_same_v<V, bool>) {
                put_le(out, T_BOOL);
                // A bool takes a full 4 bytes, which keeps the next value aligned.
                put_le<std::uint32_t>(out, v ? 1 : 0);
            } else if constexpr (std::is_same_v<V, std::int64_t>) {
                put_le(out, T_INT64);
                put_le(out, static_cast<std::uint64_t>(v));
            } else if constexpr (std::is_same_v<V, std::uint64_t>) {
                put_le(out, T_UINT64);
                put_le(out, v);
            } else if constexpr (std::is_same_v<V, double>) {
                put_le(out, T_DOUBLE);
                std::uint64_t bits;
                std::memcpy(&bits, &v, 8);
                put_le(out, bits);
            } else if constexpr (std::is_same_v<V, Data>) {
                put_le(out, T_DATA);
                put_le<std::uint32_t>(out, static_cast<std::uint32_t>(v.size()));
                put_bytes_padded(out, v.data(), v.size());
            } else if constexpr (std::is_same_v<V, std::string>) {
                put_le(out, T_STRING);
                // The length includes the final NUL but not the padding: "abcd" is written with
                // length 5 and takes 8 bytes.
                put_le<std::uint32_t>(out, static_cast<std::uint32_t>(v.size() + 1));
                put_bytes_padded(out, v.c_str(), v.size() + 1);
            } else if constexpr (std::is_same_v<V, Uuid>) {
                put_le(out, T_UUID);
                // The size is fixed, so no length is written.
                out.append(reinterpret_cast<const char*>(v.data()), v.size());
            } else if constexpr (std::is_same_v<V, Array>) {
                write_container(out, T_ARRAY, v, [&](const Value& item) { write(out, item); });
            } else if constexpr (std::is_same_v<V, FileTransfer>) {
                put_le(out, T_FILE_TRANSFER);
                put_le(out, v.id);
                // The size travels as a nested dictionary with the single member "s", the form
                // Reader asks for.
                write(out, Value{Dict{{"s", Value{v.size}}}});
            } else {
                write_container(out, T_DICT, v, [&](const std::pair<std::string, Value>& member) {
                    // Keys carry neither type nor length; only the NUL ends them, so a key must
                    // not contain one.
                    put_bytes_padded(out, member.first.c_str(), member.first.size() + 1);
                    write(out, member.second);
                });
            }
        },
        value.v);
}

// A type this reader does not know: its size is unknown, so the container
// around it is skipped from there to its end.
struct UnknownType : std::runtime_error {
    // A type of its own lets the container loops catch this case alone while other errors pass
    // through. Outside a container it reaches the caller of decode as a runtime_error.
    explicit UnknownType(std::uint32_t type)
        : std::runtime_error("unknown XPC type " + std::to_string(type)) {}
};

class Reader : public wire::LeReader {
  public:
    explicit Reader(std::string_view bytes) : LeReader(bytes, "XPC message") {}

    // Reads one value and leaves the cursor behind it and its padding. Containers call it again
    // with depth + 1, so levels 0 to 64 are accepted.
    Value value(int depth = 0) {
        if (depth > 64)
            throw std::runtime_error("XPC message nested too deeply");
        const auto type = get<std::uint32_t>();
        switch (type) {
            case T_NULL:
                return {Null{}};
            case T_BOOL:
                return {get<std::uint32_t>() != 0};
            case T_INT64:
                return {static_cast<std::int64_t>(get<std::uint64_t>())};
            case T_UINT64:
                return {get<std::uint64_t>()};
            case T_DOUBLE: {
                const auto bits = get<std::uint64_t>();
                double d;
                std::memcpy(&d, &bits, 8);
                return {d};
            }
            case T_DATE:  // nanoseconds since 1970; nothing here needs one
                // Read only to move the cursor past its 8 bytes; the caller gets the same result
                // as for a null.
                get<std::uint64_t>();
                return {Null{}};
            case T_DATA: {
                const auto n = get<std::uint32_t>();
                const auto raw = take(n);
                skip_padding();
                return {Data(raw.begin(), raw.end())};
            }
            case T_STRING: {
                const auto n = get<std::uint32_t>();
                auto raw = take(n);
                skip_padding();
                // The stated length includes the NUL, so one is dropped; text without it is taken
                // whole.
                if (!raw.empty() && raw.back() == '\0')
                    raw.remove_suffix(1);
                return {std::string(raw)};
            }
            case T_UUID: {
                Uuid u;
                const auto raw = take(16);
                std::memcpy(u.data(), raw.data(), 16);
                return {u};
            }
            case T_ARRAY: {
                const auto length = get<std::uint32_t>();
                // Fixed before the count is read, as the length covers the count too. An array of
                // one null has length 8: 4 for the count and 4 for the item's type.
                const std::size_t end = at_ + length;
                const auto count = get<std::uint32_t>();
                Array items;
                // A count beyond the data ends with an exception once the reads run out.
                for (std::uint32_t i = 0; i < count; ++i) {
                    try {
                        items.push_back(value(depth + 1));
                    } catch (const UnknownType&) {
                        // The items read so far are kept; the unknown one and those behind it are
                        // dropped.
                        skip_to(end);
                        break;
                    }
                }
                // Catches a count and a length that disagree, which would put the values that
                // follow out of step.
                if (at_ != end)
                    throw std::runtime_error("XPC array length does not match");
                return {std::move(items)};
            }
            case T_DICT: {
                const auto length = get<std::uint32_t>();
                const std::size_t end = at_ + length;
                const auto count = get<std::uint32_t>();
                Dict members;
                for (std::uint32_t i = 0; i < count; ++i) {
                    // The key's end has to be searched for, since no length precedes it.
                    const std::size_t nul = bytes_.find('\0', at_);
                    if (nul == std::string_view::npos)
                        throw std::runtime_error("XPC key without end");
                    std::string key(bytes_.substr(at_, nul - at_));
                    at_ = nul + 1;
                    skip_padding();
                    try {
                        // The value is read before anything is appended, so when it throws its key
                        // is left out too. Repeated keys are kept, in order.
                        members.emplace_back(std::move(key), value(depth + 1));
                    } catch (const UnknownType&) {
                        skip_to(end);
                        break;
                    }
                }
                if (at_ != end)
                    throw std::runtime_error("XPC dictionary length does not match");
                return {std::move(members)};
            }
            case T_FILE_TRANSFER: {
                FileTransfer file{.id = get<std::uint64_t>()};
                const Value size = value(depth + 1);
                // find gives null when the value is no dictionary, so that case and a missing "s"
                // end in the same error. A signed size is refused as well.
                const Value* s = size.find("s");
                const auto* n = s ? std::get_if<std::uint64_t>(&s->v) : nullptr;
                if (!n)
                    throw std::runtime_error("XPC file transfer without its size");
                file.size = *n;
                return {file};
            }
            default:
                throw UnknownType(type);
        }
    }

  private:
    // The length comes from the message, so the target may lie beyond the data or behind the
    // cursor; moving there would break the rule that at_ stays within the view.
    void skip_to(std::size_t end) {
        if (end > bytes_.size() || end < at_)
            throw std::runtime_error("XPC container length does not match");
        at_ = end;
    }
};

}  // namespace

// Searches in order, so the first of several equal keys wins. The pointer leads into this value
// and lasts only while it is unchanged; null means no such key or no dictionary.
const Value* Value::find(std::string_view key) const {
    if (const auto* dict = std::get_if<Dict>(&v))
        for (const auto& [k, member] : *dict)
            if (k == key)
                return &member;
    return nullptr;
}

std::string encode(const Message& message) {
    std::string payload;
    // No body and an empty dictionary differ on the wire: the first gives payload size 0, the
    // second 20 bytes (mark, version, type, length and count).
    if (message.body) {
        put_le(payload, PAYLOAD_MAGIC);
        put_le(payload, PAYLOAD_VERSION);
        write(payload, *message.body);
    }
    std::string out;
    put_le(out, WRAPPER_MAGIC);
    put_le(out, message.flags);
    put_le<std::uint64_t>(out, payload.size());
    put_le(out, message.id);
    return out + payload;
}

std::optional<std::size_t> framed_size(std::string_view bytes) {
    if (bytes.size() < WRAPPER_SIZE)
        return std::nullopt;
    Reader r(bytes);
    if (r.get<std::uint32_t>() != WRAPPER_MAGIC)
        throw std::runtime_error("not an XPC message");
    // Passes over the flags to reach the size. A payload of 20 bytes gives 44 in total.
    r.get<std::uint32_t>();
    return WRAPPER_SIZE + r.get<std::uint64_t>();
}

Message decode(std::string_view bytes) {
    Reader r(bytes);
    if (r.get<std::uint32_t>() != WRAPPER_MAGIC)
        throw std::runtime_error("not an XPC message");
    Message m;
    m.flags = r.get<std::uint32_t>();
    const auto length = r.get<std::uint64_t>();
    m.id = r.get<std::uint64_t>();
    // The four reads above throw on fewer than 24 bytes, so this subtraction cannot wrap.
    if (length != bytes.size() - WRAPPER_SIZE)
        throw std::runtime_error("XPC message length does not match");
    // Leaves the body unset, the counterpart of encode without one.
    if (length == 0)
        return m;
    if (r.get<std::uint32_t>() != PAYLOAD_MAGIC)
        throw std::runtime_error("XPC payload without its mark");
    if (r.get<std::uint32_t>() != PAYLOAD_VERSION)
        throw std::runtime_error("XPC payload of another version");
    m.body = r.value();
    // One value has to fill the payload exactly; anything behind it counts as an error.
    if (r.at() != bytes.size())
        throw std::runtime_error("XPC message has bytes left over");
    return m;
}

}  // namespace wandrel::device::xpc
