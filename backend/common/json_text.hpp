#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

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

// A JSON number as write_json writes one; JSON has no NaN or infinity, so
// those are written as null.
void append_json_number(std::string& out, double value);

// A JSON string literal, escaped as write_json escapes strings.
void append_json_string(std::string& out, std::string_view text, bool ascii_only = false);

// Writes one object member by member straight into `out`, for documents
// that are written too often to build as a tree first.
class JsonObjectText {
  public:
    explicit JsonObjectText(std::string& out) : out_(out) { out_ += '{'; }
    // Starts the next member; its value is written next into out().
    std::string& key(std::string_view name);
    void member(std::string_view name, std::string_view text_value);
    // Keeps a literal from turning into the bool overload.
    void member(std::string_view name, const char* text_value) {
        member(name, std::string_view(text_value));
    }
    void member(std::string_view name, double value);
    void member(std::string_view name, std::int64_t value);
    void member(std::string_view name, bool value);
    void member_null(std::string_view name);
    void close() { out_ += '}'; }
    std::string& out() { return out_; }

  private:
    std::string& out_;
    bool first_ = true;
};

// How deep JSON from outside may nest: far beyond any document of ours, and
// shallow enough that no tree of it can exhaust the stack.
inline constexpr int JSON_DEPTH_LIMIT = 64;

// Whether arrays and objects in `text` nest deeper than `limit` anywhere
// (brackets inside strings do not count). Linear, with no recursion, so it
// is safe on any input before a tree is built.
bool nested_deeper_than(std::string_view text, int limit = JSON_DEPTH_LIMIT);

// The one reader of JSON from outside: the tree, or a discarded value when
// `text` is not JSON or nests deeper than JSON_DEPTH_LIMIT.
nlohmann::ordered_json read_json(std::string_view text);
// The same, keeping only what `keep` keeps as it is parsed (see
// nlohmann's parser_callback_t): what it drops never sits in memory.
nlohmann::ordered_json read_json(std::string_view text,
                                 const nlohmann::ordered_json::parser_callback_t& keep);

// U+FFFD, what a text holds in place of bytes that were no UTF-8.
inline constexpr std::string_view REPLACEMENT_CHARACTER = "\xEF\xBF\xBD";

// `text` with each sequence of bytes that is no UTF-8 replaced by `mark`;
// nothing when all of it is UTF-8.
std::optional<std::string> mend_utf8(std::string_view text, std::string_view mark);

// The form of store.json: two-space indent, ASCII only.
inline constexpr JsonStyle FILE_STYLE{2, true};

}  // namespace wandrel
