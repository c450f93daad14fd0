#pragma once

#include <string>

#include <nlohmann/json_fwd.hpp>

namespace wandrel {

struct JsonStyle {
    int indent = -1;          // spaces per level; -1 writes everything on one line
    bool ascii_only = false;  // escape every character outside ASCII as \uxxxx
};

// The one JSON writer of the program: keys in the document's order, numbers
// by shortest_text, strings escaped as JSON requires (and, when asked, as
// ASCII only with lower-case \u escapes and surrogate pairs).
std::string write_json(const nlohmann::ordered_json& value, JsonStyle style = {});
void append_json(std::string& out, const nlohmann::ordered_json& value, JsonStyle style = {});

// The form of store.json: two-space indent, ASCII only.
inline constexpr JsonStyle FILE_STYLE{2, true};

}  // namespace wandrel
