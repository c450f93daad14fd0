#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include <plist/plist.h>

namespace wandrel::device {

struct PlistFree {
    void operator()(plist_t p) const { plist_free(p); }
};
// An owned plist node.
using Plist = std::unique_ptr<void, PlistFree>;

// A string node's text (or a dictionary member's, with `key`); empty when
// missing or no string.
std::string plist_text(plist_t node);
std::string plist_text(plist_t dict, const char* key);
// A data node's bytes (or a dictionary member's, with `key`), empty when missing.
std::string plist_bytes(plist_t node);
std::string plist_bytes(plist_t dict, const char* key);

// An unsigned number node, or a text one as manifests write numbers ("0x0C",
// "12"); 0 when missing or neither.
std::uint64_t plist_number(plist_t node);

// Calls `each(key, value)` for every member of a dictionary, in order.
void for_each_member(plist_t dict, const std::function<void(const std::string&, plist_t)>& each);

// A plist as XML text.
std::string plist_xml(plist_t node);

// The framing of lockdown-style services: a big-endian u32 length, then
// the plist (we write XML; either form is read).
std::string frame_plist(plist_t node);
// The size of the framed plist at the start of `bytes` once its length is
// there. Throws std::runtime_error on an implausible length.
std::optional<std::size_t> framed_plist_size(std::string_view bytes);
// A dictionary read from a whole framed plist; throws std::runtime_error
// when it is none.
Plist parse_framed_plist(std::string_view framed);

}  // namespace wandrel::device
