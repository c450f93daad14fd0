/*
 * Turns JSON values into binary-plist keyed archives and back. Such an archive is flat: "$objects"
 * lists the values, containers refer to their members by index (UID), and "$top" names the root.
 * archive walks the JSON with add, which appends to that list and returns indices. unarchive
 * checks the outer structure, then a Reader follows the UIDs from the root and rebuilds the tree.
 * Apart from null, add writes equal values anew each time, while Reader also accepts shared ones.
 */
#include "keyed_archive.hpp"

#include <cstdlib>
#include <memory>
#include <stdexcept>

#include "backend/device/wire/plist_tools.hpp"

namespace wandrel::device::keyed_archive {
namespace {

using nlohmann::ordered_json;

constexpr std::uint64_t ARCHIVE_VERSION = 100000;
// Applies to reading. An archived container costs two levels, one for the member and one for
// following its UID, so 32 admits a value inside 16 nested containers.
constexpr int MAX_DEPTH = 32;
// Counts visits, not distinct objects: one that is referred to twice counts twice.
constexpr int MAX_OBJECTS = 10000;

// The append and set calls hand each node to its container, so the caller owns only the returned
// dictionary. "$classes" runs from the class itself up to its base.
plist_t class_info(const char* name) {
    plist_t classes = plist_new_array();
    plist_array_append_item(classes, plist_new_string(name));
    plist_array_append_item(classes, plist_new_string("NSObject"));
    plist_t info = plist_new_dict();
    plist_dict_set_item(info, "$classes", classes);
    plist_dict_set_item(info, "$classname", plist_new_string(name));
    return info;
}

// Appends the archived form of `value` to `objects`; gives its index.
std::uint64_t add(plist_t objects, const ordered_json& value) {
    // The index the next appended item will get, so it has to be read before the append.
    const auto index = [&] { return static_cast<std::uint64_t>(plist_array_get_size(objects)); };
    std::uint64_t at = 0;
    switch (value.type()) {
        case ordered_json::value_t::null:
            // Relies on archive having put "$null" at index 0.
            return 0;  // "$null"
        case ordered_json::value_t::string:
            at = index();
            plist_array_append_item(objects, plist_new_string(value.get<std::string>().c_str()));
            return at;
        case ordered_json::value_t::boolean:
            at = index();
            plist_array_append_item(objects, plist_new_bool(value.get<bool>()));
            return at;
        case ordered_json::value_t::number_integer:
        case ordered_json::value_t::number_unsigned:
            at = index();
            // Negative numbers travel as their 64-bit two's complement pattern: -1 is stored as
            // 2^64 - 1, and the cast in Reader makes it -1 again.
            plist_array_append_item(
                objects, plist_new_uint(static_cast<std::uint64_t>(value.get<std::int64_t>())));
            return at;
        case ordered_json::value_t::number_float:
            at = index();
            plist_array_append_item(objects, plist_new_real(value.get<double>()));
            return at;
        case ordered_json::value_t::object:
        case ordered_json::value_t::array: {
            at = index();
            plist_t holder = plist_new_dict();
            // The holder is appended while still empty to claim its index, because the recursive
            // calls append behind it. {"a": 1} gives 0 "$null", 1 the holder, 2 "a", 3 the number
            // and 4 the class; the holder then gets keys [2], objects [3] and class 4.
            plist_array_append_item(objects, holder);
            plist_t keys = plist_new_array();
            plist_t members = plist_new_array();
            // Keys are added first and members second, both in the object's own order, so that
            // they pair up by position.
            if (value.is_object()) {
                for (const auto& [key, member] : value.items())
                    plist_array_append_item(keys, plist_new_uid(add(objects, key)));
            }
            for (const auto& member : value)
                plist_array_append_item(members, plist_new_uid(add(objects, member)));
            // Read after the recursion, since the members have moved the end of the list.
            const std::uint64_t cls = index();
            plist_array_append_item(objects,
                                    class_info(value.is_object() ? "NSDictionary" : "NSArray"));
            // Only a dictionary takes over the keys array; for a list it has no owner and must be
            // freed here.
            if (value.is_object())
                plist_dict_set_item(holder, "NS.keys", keys);
            else
                plist_free(keys);
            plist_dict_set_item(holder, "NS.objects", members);
            plist_dict_set_item(holder, "$class", plist_new_uid(cls));
            return at;
        }
        // Binary values end up here, so the bytes that unarchive returns for a data node cannot be
        // archived again.
        default:
            throw std::invalid_argument("value cannot be archived");
    }
}

// Borrows the object list, which must outlive it. visited_ adds up over the reader's whole life,
// so each archive gets a new one.
class Reader {
  public:
    explicit Reader(plist_t objects) : objects_(objects) {}

    // A cycle of references ends here too: it goes deeper with each round until the depth limit
    // throws.
    ordered_json object(std::uint64_t uid, int depth) {
        // Objects may be shared, so a small archive can stand for a huge
        // tree: both the depth and the work are bounded.
        if (depth > MAX_DEPTH || ++visited_ > MAX_OBJECTS)
            throw std::runtime_error("keyed archive nested too deeply");
        plist_t node = plist_array_get_item(objects_, static_cast<std::uint32_t>(uid));
        if (!node)
            throw std::runtime_error("keyed archive refers to a missing object");
        return plain(node, depth);
    }

  private:
    ordered_json plain(plist_t node, int depth) {
        switch (plist_get_node_type(node)) {
            case PLIST_STRING: {
                std::string text = plist_text(node);
                // The test is on the text, not on index 0, so a string that really reads "$null"
                // also becomes null.
                if (text == "$null")
                    return nullptr;
                return text;
            }
            case PLIST_BOOLEAN: {
                std::uint8_t b = 0;
                plist_get_bool_val(node, &b);
                return b != 0;
            }
            case PLIST_UINT: {
                std::uint64_t v = 0;
                plist_get_uint_val(node, &v);
                return static_cast<std::int64_t>(v);
            }
            case PLIST_REAL: {
                double v = 0;
                plist_get_real_val(node, &v);
                return v;
            }
            case PLIST_UID: {
                std::uint64_t v = 0;
                plist_get_uid_val(node, &v);
                return object(v, depth + 1);
            }
            case PLIST_DATA: {
                char* raw = nullptr;
                std::uint64_t length = 0;
                plist_get_data_val(node, &raw, &length);
                // A binary JSON value keeps the bytes as they are, zeros included. libplist hands
                // out a copy in raw, which is freed once assigned.
                ordered_json bytes = ordered_json::binary({});
                bytes.get_binary().assign(raw, raw + length);
                std::free(raw);
                return bytes;
            }
            case PLIST_ARRAY: {
                ordered_json list = ordered_json::array();
                // The items may be plain values or UIDs; the UIDs in "NS.objects" are followed
                // through this same call.
                for (std::uint32_t i = 0; i < plist_array_get_size(node); ++i)
                    list.push_back(plain(plist_array_get_item(node, i), depth + 1));
                return list;
            }
            case PLIST_DICT:
                return dict(node, depth);
            default:
                throw std::runtime_error("keyed archive holds an unexpected value");
        }
    }

    // Chooses by the members present, not by the class name: "NS.string" gives text, keys with
    // objects give a JSON object, and objects alone give a list, so a set comes back as an array.
    ordered_json dict(plist_t node, int depth) {
        plist_t keys = plist_dict_get_item(node, "NS.keys");
        plist_t members = plist_dict_get_item(node, "NS.objects");
        if (plist_t text = plist_dict_get_item(node, "NS.string"))
            return plain(text, depth + 1);
        if (keys && members) {
            ordered_json out = ordered_json::object();
            const std::uint32_t n = plist_array_get_size(keys);
            if (plist_array_get_size(members) != n)
                throw std::runtime_error("keyed archive dictionary is uneven");
            for (std::uint32_t i = 0; i < n; ++i) {
                // A key that is no string becomes its JSON text: 5 turns into "5" and null into
                // "null". If two keys end up equal, the later value replaces the earlier one.
                ordered_json key = plain(plist_array_get_item(keys, i), depth + 1);
                if (!key.is_string())
                    key = key.dump();
                out[key.get<std::string>()] = plain(plist_array_get_item(members, i), depth + 1);
            }
            return out;
        }
        // The depth stays the same because the array is part of this node; its items add their own
        // level.
        if (members)
            return plain(members, depth);
        // Some other class: its members as they are, without the class.
        ordered_json out = ordered_json::object();
        for_each_member(node, [&](const std::string& name, plist_t member) {
            if (name != "$class")
                out[name] = plain(member, depth + 1);
        });
        return out;
    }

    plist_t objects_;
    int visited_ = 0;
};

}  // namespace

std::string archive(const ordered_json& value) {
    plist_t objects = plist_new_array();
    // Has to go in before add runs, as index 0 stands for null.
    plist_array_append_item(objects, plist_new_string("$null"));
    // add throws on values it cannot store; until the list is handed to top, this owner frees it.
    Plist hold_objects(objects);
    const std::uint64_t root_index = add(objects, value);

    Plist top(plist_new_dict());
    plist_dict_set_item(top.get(), "$version", plist_new_uint(ARCHIVE_VERSION));
    plist_dict_set_item(top.get(), "$archiver", plist_new_string("NSKeyedArchiver"));
    plist_t root = plist_new_dict();
    plist_dict_set_item(root, "root", plist_new_uid(root_index));
    plist_dict_set_item(top.get(), "$top", root);
    // Ownership passes to the top dictionary, which from here on frees the list with itself.
    plist_dict_set_item(top.get(), "$objects", hold_objects.release());

    char* bytes = nullptr;
    std::uint32_t length = 0;
    plist_to_bin(top.get(), &bytes, &length);
    if (!bytes)
        throw std::runtime_error("could not write the keyed archive");
    // Built with the length, because a binary plist contains zero bytes. The buffer belongs to us
    // and is freed after the copy.
    std::string out(bytes, length);
    std::free(bytes);
    return out;
}

ordered_json unarchive(std::string_view bplist) {
    plist_t raw = nullptr;
    plist_from_bin(bplist.data(), static_cast<std::uint32_t>(bplist.size()), &raw);
    // raw stays null when the bytes cannot be parsed, and the next test covers that. The nodes
    // fetched below belong to top, which lives until the JSON has been built.
    Plist top(raw);
    if (!top || plist_get_node_type(top.get()) != PLIST_DICT)
        throw std::runtime_error("no keyed archive");
    plist_t objects = plist_dict_get_item(top.get(), "$objects");
    plist_t header = plist_dict_get_item(top.get(), "$top");
    plist_t root = header ? plist_dict_get_item(header, "root") : nullptr;
    if (!objects || plist_get_node_type(objects) != PLIST_ARRAY || !root ||
        plist_get_node_type(root) != PLIST_UID)
        throw std::runtime_error("keyed archive without its root");
    std::uint64_t uid = 0;
    plist_get_uid_val(root, &uid);
    return Reader(objects).object(uid, 0);
}

}  // namespace wandrel::device::keyed_archive
