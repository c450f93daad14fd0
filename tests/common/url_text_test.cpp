#include "backend/common/url_text.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <string>

namespace {

using wandrel::percent_decode;
using wandrel::PercentForm;

struct Case {
    const char* raw;
    std::optional<std::string> path;   // as a path below a folder
    std::optional<std::string> query;  // as a query's name or value
};

TEST(PercentDecode, ReadsPathsStrictlyAndQueriesAsFormsDo) {
    using namespace std::string_literals;
    const Case cases[] = {
        {"app.js", "app.js", "app.js"},
        {"", "", ""},
        {"a%20b", "a b", "a b"},
        {"%41%6a%4A", "AjJ", "AjJ"},
        {"caf%C3%A9", "caf\xC3\xA9", "caf\xC3\xA9"},
        {"a+b", "a+b", "a b"},
        {"%2B", "+", "+"},
        // Decoded once: the '%' that comes out starts nothing.
        {"%2541", "%41", "%41"},
        {"x%41", "xA", "xA"},
        // Broken escapes.
        {"%", std::nullopt, "%"},
        {"a%4", std::nullopt, "a%4"},
        {"%zz", std::nullopt, "%zz"},
        {"%4g1", std::nullopt, "%4g1"},
        // What would reach past a segment or end a name early.
        {"..%2Fsecret", std::nullopt, "../secret"},
        {"%2f", std::nullopt, "/"},
        {"a%5Cb", std::nullopt, "a\\b"},
        {"a%00b", std::nullopt, "a\0b"s},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(percent_decode(c.raw, PercentForm::path), c.path) << c.raw;
        EXPECT_EQ(percent_decode(c.raw, PercentForm::query), c.query) << c.raw;
    }
}

}  // namespace
