/*
 * Loads the captured examples from the JSON file that the WANDREL_VECTORS macro names, and turns
 * hex text into raw bytes and back so that tests can compare messages as readable text.
 */
#pragma once

// The captured byte-exact examples of the phone's wire formats.
#include <fstream>
#include <string>

#include <nlohmann/json.hpp>

namespace wandrel::testing {

inline nlohmann::json vectors() {
    std::ifstream in(WANDREL_VECTORS);
    return nlohmann::json::parse(in);
}

inline nlohmann::json vector_named(const std::string& name) {
    for (auto& v : vectors())
        if (v["name"] == name)
            return v;
    throw std::runtime_error("no example named " + name);
}

inline std::string unhex(const std::string& hex) {
    std::string out;
    // The bound i + 1 < size leaves out an unpaired last digit: "abc" gives the single byte 0xab.
    for (std::size_t i = 0; i + 1 < hex.size(); i += 2)
        out += static_cast<char>(std::stoi(hex.substr(i, 2), nullptr, 16));
    return out;
}

inline std::string hex(const std::string& bytes) {
    static const char* digits = "0123456789abcdef";
    std::string out;
    for (unsigned char c : bytes) {
        out += digits[c >> 4];
        out += digits[c & 15];
    }
    return out;
}

}  // namespace wandrel::testing
