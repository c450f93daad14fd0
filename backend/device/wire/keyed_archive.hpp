#pragma once

#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

namespace wandrel::device::keyed_archive {

// The part of NSKeyedArchiver that the developer instruments speak, with
// JSON standing for the archived values: strings, numbers (integers stay
// integers, doubles stay doubles), booleans, null, arrays (NSArray) and
// objects (NSDictionary with string keys).
std::string archive(const nlohmann::ordered_json& value);

// Reads a binary-plist keyed archive back, in whatever object order its
// writer chose. Classes other than the collections come back as objects of
// their archived members. Throws std::runtime_error on anything else.
nlohmann::ordered_json unarchive(std::string_view bplist);

}  // namespace wandrel::device::keyed_archive
