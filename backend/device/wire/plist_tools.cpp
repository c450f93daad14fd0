/*
 * Wraps libplist with readers that return C++ copies, a walk over dictionary members, XML output
 * and length-prefixed framing. The readers answer a missing or wrongly typed node with an empty
 * string or 0, which looks the same as a stored empty value, while bad framing throws. For
 * incoming data, framed_plist_size tells how many bytes to collect, and parse_framed_plist then
 * takes that whole stretch, prefix included.
 */
#include "plist_tools.hpp"

#include <cstdlib>
#include <stdexcept>

#include "backend/device/wire/wire_bytes.hpp"

namespace wandrel::device {
namespace {

// Far above the largest control message; the image itself is raw bytes.
constexpr std::uint32_t MAX_FRAMED_PLIST = 16 * 1024 * 1024;

}  // namespace

std::string plist_text(plist_t dict, const char* key) {
    return plist_text(dict ? plist_dict_get_item(dict, key) : nullptr);
}

std::string plist_text(plist_t node) {
    if (!node || plist_get_node_type(node) != PLIST_STRING)
        return {};
    char* raw = nullptr;
    plist_get_string_val(node, &raw);
    // raw is ours to free, and a null one must not reach the std::string constructor.
    std::string text = raw ? raw : "";
    std::free(raw);
    return text;
}

std::string plist_bytes(plist_t node) {
    if (!node || plist_get_node_type(node) != PLIST_DATA)
        return {};
    char* raw = nullptr;
    std::uint64_t length = 0;
    plist_get_data_val(node, &raw, &length);
    // The length is passed explicitly because data may contain zero bytes.
    std::string bytes(raw ? raw : "", raw ? length : 0);
    std::free(raw);
    return bytes;
}

std::string plist_bytes(plist_t dict, const char* key) {
    return plist_bytes(dict ? plist_dict_get_item(dict, key) : nullptr);
}

std::uint64_t plist_number(plist_t node) {
    if (!node)
        return 0;
    std::uint64_t v = 0;
    if (plist_get_node_type(node) == PLIST_UINT) {
        plist_get_uint_val(node, &v);
    } else if (plist_get_node_type(node) == PLIST_STRING) {
        // Base 0 goes by the prefix: "0x0C" and "12" both give 12, but "010" is octal and gives 8.
        // Text that starts with no number gives 0.
        v = std::strtoull(plist_text(node).c_str(), nullptr, 0);
    }
    return v;
}

void for_each_member(plist_t dict, const std::function<void(const std::string&, plist_t)>& each) {
    if (!dict || plist_get_node_type(dict) != PLIST_DICT)
        return;
    plist_dict_iter it = nullptr;
    plist_dict_new_iter(dict, &it);
    for (;;) {
        char* key = nullptr;
        plist_t value = nullptr;
        plist_dict_next_item(dict, it, &key, &value);
        // A null key is how libplist marks the end of the walk.
        if (!key)
            break;
        // The key is our copy to free; the value still belongs to the dictionary, so the callback
        // must not free it.
        const std::string name = key;
        std::free(key);
        each(name, value);
    }
    std::free(it);
}

std::string plist_xml(plist_t node) {
    char* xml = nullptr;
    std::uint32_t length = 0;
    plist_to_xml(node, &xml, &length);
    std::string text(xml ? xml : "", xml ? length : 0);
    std::free(xml);
    return text;
}

std::string frame_plist(plist_t node) {
    const std::string xml = plist_xml(node);
    std::string out;
    wire::put_be<std::uint32_t>(out, static_cast<std::uint32_t>(xml.size()));
    return out + xml;
}

std::optional<std::size_t> framed_plist_size(std::string_view bytes) {
    if (bytes.size() < 4)
        return std::nullopt;
    const auto length = wire::get_be<std::uint32_t>(bytes, 0);
    if (length > MAX_FRAMED_PLIST)
        throw std::runtime_error("the phone sent an implausibly long message");
    // The prefix counts as well: a length of 300 gives 304.
    return 4 + static_cast<std::size_t>(length);
}

Plist parse_framed_plist(std::string_view framed) {
    plist_t raw = nullptr;
    // With no more than the prefix, raw stays null and the check below throws. plist_from_memory
    // detects XML or binary by itself.
    if (framed.size() > 4)
        plist_from_memory(framed.data() + 4, static_cast<std::uint32_t>(framed.size() - 4), &raw);
    Plist node(raw);
    if (!node || plist_get_node_type(node.get()) != PLIST_DICT)
        throw std::runtime_error("the phone sent an unreadable message");
    return node;
}

}  // namespace wandrel::device
