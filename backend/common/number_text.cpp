#include "number_text.hpp"

#include <charconv>
#include <cmath>
#include <cstdlib>

namespace wandrel {

std::string shortest_text(double value) {
    if (std::isnan(value))
        return "nan";
    if (std::isinf(value))
        return value < 0 ? "-inf" : "inf";

    // Shortest round-trip digits, as d.ddde±x.
    char buf[64];
    const auto end = std::to_chars(buf, buf + sizeof buf, value, std::chars_format::scientific).ptr;
    const std::string sci(buf, end);
    const std::size_t e = sci.find('e');
    std::string mantissa = sci.substr(0, e);
    const int exponent = std::atoi(sci.c_str() + e + 1);

    std::string sign;
    if (mantissa.front() == '-') {
        sign = "-";
        mantissa.erase(0, 1);
    }
    std::string digits = mantissa;
    if (digits.size() > 1)
        digits.erase(1, 1);  // drop the point: "48584"

    if (exponent < -4 || exponent > 15) {
        std::string out = sign + mantissa + (exponent < 0 ? "e-" : "e+");
        const int mag = std::abs(exponent);
        if (mag < 10)
            out += '0';
        return out + std::to_string(mag);
    }
    std::string out;
    if (exponent < 0) {
        out = "0." + std::string(static_cast<std::size_t>(-exponent - 1), '0') + digits;
    } else {
        const std::size_t whole = static_cast<std::size_t>(exponent) + 1;
        if (digits.size() <= whole) {
            out = digits + std::string(whole - digits.size(), '0') + ".0";
        } else {
            out = digits.substr(0, whole) + "." + digits.substr(whole);
        }
    }
    return sign + out;
}

}  // namespace wandrel
