/*
 * Turns doubles into text in two ways: the shortest digits that read back to the same value, or a
 * fixed number of decimals. The shortest form takes scientific output from std::to_chars, splits
 * it into digits and exponent, and lays these out again as plain or exponent notation.
 */
#include "number_text.hpp"

#include <charconv>
#include <cmath>
#include <cstring>

namespace wandrel {

void append_shortest(std::string& out, double value) {
    if (std::isnan(value)) {
        out += "nan";
        return;
    }
    if (std::isinf(value)) {
        out += value < 0 ? "-inf" : "inf";
        return;
    }
    // Shortest round-trip digits as d.ddde±x, then laid out again.
    char sci[40];
    const char* end =
        std::to_chars(sci, sci + sizeof sci, value, std::chars_format::scientific).ptr;
    const char* p = sci;
    if (*p == '-') {
        out += '-';
        ++p;
    }
    const char* e =
        static_cast<const char*>(std::memchr(p, 'e', static_cast<std::size_t>(end - p)));
    int exponent = 0;
    // std::from_chars accepts a minus sign but no plus sign, so a plus is stepped over first.
    std::from_chars(e[1] == '+' ? e + 2 : e + 1, end, exponent);

    char digits[24];
    std::size_t n = 0;
    for (const char* q = p; q < e; ++q)
        if (*q != '.')
            digits[n++] = *q;

    if (exponent < -4 || exponent > 15) {
        out.append(p, e);
        out += exponent < 0 ? "e-" : "e+";
        const int mag = exponent < 0 ? -exponent : exponent;
        if (mag < 10)
            out += '0';
        char buf[8];
        out.append(buf, std::to_chars(buf, buf + sizeof buf, mag).ptr);
        return;
    }
    // For 0.00012 the digits are 12 and the exponent is -4, so three zeros follow the point.
    if (exponent < 0) {
        out += "0.";
        out.append(static_cast<std::size_t>(-exponent - 1), '0');
        out.append(digits, n);
        return;
    }
    // For 48.8584 the digits are 488584 and the exponent is 1, so two of them stand before the
    // point.
    const std::size_t whole = static_cast<std::size_t>(exponent) + 1;
    if (n <= whole) {
        out.append(digits, n);
        out.append(whole - n, '0');
        out += ".0";
    } else {
        out.append(digits, whole);
        out += '.';
        out.append(digits + whole, n - whole);
    }
}

std::string shortest_text(double value) {
    std::string out;
    append_shortest(out, value);
    return out;
}

std::string fixed_text(double value, int decimals) {
    char buf[400];
    const auto r = std::to_chars(buf, buf + sizeof buf, value, std::chars_format::fixed, decimals);
    return std::string(buf, r.ptr);
}

}  // namespace wandrel
