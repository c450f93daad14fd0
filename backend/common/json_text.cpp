#include "json_text.hpp"

#include <cmath>

#include <nlohmann/json.hpp>

#include "number_text.hpp"

namespace wandrel {
namespace {

constexpr char HEX[] = "0123456789abcdef";

void append_u_escape(std::string& out, unsigned unit) {
    const char esc[6] = {'\\',
                         'u',
                         HEX[(unit >> 12) & 0xF],
                         HEX[(unit >> 8) & 0xF],
                         HEX[(unit >> 4) & 0xF],
                         HEX[unit & 0xF]};
    out.append(esc, 6);
}

// Decodes one UTF-8 sequence at s[i]; a broken one reads as U+FFFD.
char32_t next_code_point(std::string_view s, std::size_t& i) {
    const auto byte = [&](std::size_t k) { return static_cast<unsigned char>(s[k]); };
    const unsigned char c = byte(i);
    int len = c >= 0xF0 ? 4 : c >= 0xE0 ? 3 : c >= 0xC0 ? 2 : 0;
    if (len == 0 || c >= 0xF8 || i + static_cast<std::size_t>(len) > s.size()) {
        ++i;
        return 0xFFFD;
    }
    char32_t cp = c & (0x7F >> len);
    for (int k = 1; k < len; ++k) {
        const unsigned char cc = byte(i + static_cast<std::size_t>(k));
        if ((cc & 0xC0) != 0x80) {
            i += static_cast<std::size_t>(k);
            return 0xFFFD;
        }
        cp = (cp << 6) | (cc & 0x3F);
    }
    i += static_cast<std::size_t>(len);
    const char32_t min[] = {0, 0, 0x80, 0x800, 0x10000};
    if (cp < min[len] || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF))
        return 0xFFFD;
    return cp;
}

// Whether the sequence next_code_point read from s[start, end) was no UTF-8
// (one that spells U+FFFD itself is).
bool was_broken(std::string_view s, std::size_t start, std::size_t end, char32_t cp) {
    return cp == 0xFFFD && s.substr(start, end - start) != REPLACEMENT_CHARACTER;
}

void append_string(std::string& out, std::string_view s, bool ascii_only) {
    out += '"';
    std::size_t i = 0;
    while (i < s.size()) {
        const unsigned char c = static_cast<unsigned char>(s[i]);
        if (c < 0x80) {
            switch (c) {
                case '"':
                    out += "\\\"";
                    break;
                case '\\':
                    out += "\\\\";
                    break;
                case '\n':
                    out += "\\n";
                    break;
                case '\r':
                    out += "\\r";
                    break;
                case '\t':
                    out += "\\t";
                    break;
                case '\b':
                    out += "\\b";
                    break;
                case '\f':
                    out += "\\f";
                    break;
                default:
                    if (c < 0x20)
                        append_u_escape(out, c);
                    else
                        out += static_cast<char>(c);
            }
            ++i;
            continue;
        }
        const std::size_t start = i;
        const char32_t cp = next_code_point(s, i);
        if (!ascii_only) {
            if (was_broken(s, start, i, cp))
                out += REPLACEMENT_CHARACTER;
            else
                out.append(s.substr(start, i - start));
        } else if (cp > 0xFFFF) {
            const char32_t v = cp - 0x10000;
            append_u_escape(out, 0xD800 + static_cast<unsigned>(v >> 10));
            append_u_escape(out, 0xDC00 + static_cast<unsigned>(v & 0x3FF));
        } else {
            append_u_escape(out, static_cast<unsigned>(cp));
        }
    }
    out += '"';
}

void newline(std::string& out, JsonStyle style, int depth) {
    if (style.indent < 0)
        return;
    out += '\n';
    out.append(static_cast<std::size_t>(style.indent * depth), ' ');
}

void write(std::string& out, const nlohmann::ordered_json& v, JsonStyle style, int depth) {
    using value_t = nlohmann::ordered_json::value_t;
    switch (v.type()) {
        case value_t::null:
            out += "null";
            break;
        case value_t::boolean:
            out += v.get<bool>() ? "true" : "false";
            break;
        case value_t::number_integer:
            out += std::to_string(v.get<std::int64_t>());
            break;
        case value_t::number_unsigned:
            out += std::to_string(v.get<std::uint64_t>());
            break;
        case value_t::number_float:
            append_json_number(out, v.get<double>());
            break;
        case value_t::string:
            append_string(out, v.get_ref<const std::string&>(), style.ascii_only);
            break;
        case value_t::array: {
            if (v.empty()) {
                out += "[]";
                break;
            }
            out += '[';
            bool first = true;
            for (const auto& item : v) {
                if (!first)
                    out += ',';
                first = false;
                newline(out, style, depth + 1);
                write(out, item, style, depth + 1);
            }
            newline(out, style, depth);
            out += ']';
            break;
        }
        case value_t::object: {
            if (v.empty()) {
                out += "{}";
                break;
            }
            out += '{';
            bool first = true;
            for (const auto& [key, item] : v.items()) {
                if (!first)
                    out += ',';
                first = false;
                newline(out, style, depth + 1);
                append_string(out, key, style.ascii_only);
                out += style.indent < 0 ? ":" : ": ";
                write(out, item, style, depth + 1);
            }
            newline(out, style, depth);
            out += '}';
            break;
        }
        case value_t::binary:
        case value_t::discarded:
            out += "null";
            break;
    }
}

}  // namespace

void append_json_string(std::string& out, std::string_view text, bool ascii_only) {
    append_string(out, text, ascii_only);
}

std::string& JsonObjectText::key(std::string_view name) {
    if (!first_)
        out_ += ',';
    first_ = false;
    append_string(out_, name, false);
    out_ += ':';
    return out_;
}

void JsonObjectText::member(std::string_view name, std::string_view text_value) {
    append_string(key(name), text_value, false);
}

void JsonObjectText::member(std::string_view name, double value) {
    append_json_number(key(name), value);
}

void JsonObjectText::member(std::string_view name, std::int64_t value) {
    key(name) += std::to_string(value);
}

void JsonObjectText::member(std::string_view name, bool value) {
    key(name) += value ? "true" : "false";
}

void JsonObjectText::member_null(std::string_view name) {
    key(name) += "null";
}

void append_json(std::string& out, const nlohmann::ordered_json& value, JsonStyle style) {
    write(out, value, style, 0);
}

std::string write_json(const nlohmann::ordered_json& value, JsonStyle style) {
    std::string out;
    write(out, value, style, 0);
    return out;
}

void append_json_number(std::string& out, double value) {
    if (std::isfinite(value))
        append_shortest(out, value);
    else
        out += "null";
}

bool nested_deeper_than(std::string_view text, int limit) {
    int depth = 0;
    bool in_string = false;
    for (std::size_t i = 0; i < text.size(); ++i) {
        const char c = text[i];
        if (in_string) {
            if (c == '\\')
                ++i;  // the escaped character is no quote
            else if (c == '"')
                in_string = false;
        } else if (c == '"') {
            in_string = true;
        } else if (c == '[' || c == '{') {
            if (++depth > limit)
                return true;
        } else if (c == ']' || c == '}') {
            --depth;
        }
    }
    return false;
}

nlohmann::ordered_json read_json(std::string_view text) {
    return read_json(text, nullptr);
}

nlohmann::ordered_json read_json(std::string_view text,
                                 const nlohmann::ordered_json::parser_callback_t& keep) {
    if (nested_deeper_than(text))
        return nlohmann::ordered_json(nlohmann::ordered_json::value_t::discarded);
    return nlohmann::ordered_json::parse(text, keep, /*allow_exceptions=*/false);
}

std::optional<std::string> mend_utf8(std::string_view text, std::string_view mark) {
    std::optional<std::string> mended;
    std::size_t kept = 0;  // text[kept, i) is still to be copied
    std::size_t i = 0;
    while (i < text.size()) {
        if (static_cast<unsigned char>(text[i]) < 0x80) {
            ++i;
            continue;
        }
        const std::size_t start = i;
        if (!was_broken(text, start, i, next_code_point(text, i)))
            continue;
        if (!mended)
            mended.emplace().reserve(text.size());
        mended->append(text.substr(kept, start - kept));
        mended->append(mark);
        kept = i;
    }
    if (mended)
        mended->append(text.substr(kept));
    return mended;
}

}  // namespace wandrel
