#include "backend/common/url_text.hpp"

#include "backend/common/char_codes.hpp"

namespace wandrel {

std::optional<std::string> percent_decode(std::string_view raw, PercentForm form) {
    const bool path = form == PercentForm::path;
    std::string out;
    out.reserve(raw.size());
    for (std::size_t i = 0; i < raw.size(); ++i) {
        if (raw[i] == '+' && !path) {
            out += ' ';
            continue;
        }
        if (raw[i] != '%') {
            out += raw[i];
            continue;
        }
        const int hi = i + 2 < raw.size() ? hex_digit_value(raw[i + 1]) : -1;
        const int lo = i + 2 < raw.size() ? hex_digit_value(raw[i + 2]) : -1;
        if (hi < 0 || lo < 0) {
            if (path)
                return std::nullopt;
            out += raw[i];
            continue;
        }
        const char c = static_cast<char>(hi * 16 + lo);
        if (path && (c == '/' || c == '\\' || c == '\0'))
            return std::nullopt;
        out += c;
        i += 2;
    }
    return out;
}

}  // namespace wandrel
