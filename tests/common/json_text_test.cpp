#include "backend/common/json_text.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <optional>
#include <string>

#include <nlohmann/json.hpp>

namespace {

using nlohmann::ordered_json;
using wandrel::FILE_STYLE;
using wandrel::write_json;

TEST(JsonText, FileFormKeepsOrderAndWritesAsciiOnly) {
    ordered_json doc = {
        {"zeta", 1.0},
        {"alpha", ordered_json::array()},
        {"obj", ordered_json::object()},
        {"list", {{{"label", "Café ☕ 😀"}, {"lat", 48.8584}, {"n", nullptr}}}},
        {"flags", {true, false}},
    };
    EXPECT_EQ(write_json(doc, FILE_STYLE),
              "{\n"
              "  \"zeta\": 1.0,\n"
              "  \"alpha\": [],\n"
              "  \"obj\": {},\n"
              "  \"list\": [\n"
              "    {\n"
              "      \"label\": \"Caf\\u00e9 \\u2615 \\ud83d\\ude00\",\n"
              "      \"lat\": 48.8584,\n"
              "      \"n\": null\n"
              "    }\n"
              "  ],\n"
              "  \"flags\": [\n"
              "    true,\n"
              "    false\n"
              "  ]\n"
              "}");
}

TEST(JsonText, CompactFormEscapesWhatJsonRequires) {
    const ordered_json doc = {
        {"s", std::string("q\"b\\n\n\t\x01\x7f") + "é"}, {"i", 3}, {"x", 1e16}};
    EXPECT_EQ(write_json(doc),
              "{\"s\":\"q\\\"b\\\\n\\n\\t\\u0001\x7f"
              "é\",\"i\":3,\"x\":1e+16}");
}

TEST(JsonText, BrokenUtf8BecomesReplacementCharacter) {
    const ordered_json doc = std::string(
        "a\xff"
        "b\xc3");
    EXPECT_EQ(write_json(doc, {.ascii_only = true}), "\"a\\ufffdb\\ufffd\"");
    EXPECT_EQ(write_json(doc),
              "\"a\xEF\xBF\xBD"
              "b\xEF\xBF\xBD\"");
    // Whatever the writer produces reads back as JSON.
    EXPECT_TRUE(ordered_json::accept(write_json(doc)));
}

// Only bytes that are no UTF-8 are replaced, by one mark for what the
// writer reads as one U+FFFD; a U+FFFD spelled out and every well-formed
// character stay.
TEST(JsonText, MendsOnlyBytesThatAreNoUtf8) {
    struct Case {
        const char* name;
        std::string text;
        std::optional<std::string> mended;
    };
    const Case cases[] = {
        {"plain", "Caf\xC3\xA9 \xF0\x9F\x98\x80 \xEF\xBF\xBD", std::nullopt},
        {"a stray byte",
         "a\xFF"
         "b",
         "a#b"},
        {"a sequence cut short before a quote", "\"\xC3\"", "\"#\""},
        {"a sequence cut short at the end", "ab\xE2\x82", "ab##"},
        {"an overlong slash", "\xC0\xAF", "#"},
        {"a surrogate", "x\xED\xA0\x80y", "x#y"},
        {"beyond U+10FFFF", "\xF4\x90\x80\x80", "#"},
    };
    for (const Case& c : cases)
        EXPECT_EQ(wandrel::mend_utf8(c.text, "#"), c.mended) << c.name;
}

// JSON has no NaN or infinity: a writer that let one through would make the
// whole document unreadable for every client.
TEST(JsonText, NumbersThatJsonCannotHoldAreWrittenAsNull) {
    const double inf = std::numeric_limits<double>::infinity();
    const ordered_json doc = {std::nan(""), inf, -inf, 0.5};
    EXPECT_EQ(write_json(doc), "[null,null,null,0.5]");
    std::string out;
    wandrel::JsonObjectText obj(out);
    obj.member("x", std::nan(""));
    obj.close();
    EXPECT_EQ(out, R"({"x":null})");
}

TEST(JsonText, NestingIsMeasuredBeforeAnyTreeIsBuilt) {
    const auto nest = [](int depth, const std::string& inside = "") {
        return std::string(static_cast<std::size_t>(depth), '[') + inside +
               std::string(static_cast<std::size_t>(depth), ']');
    };
    struct Case {
        std::string text;
        bool too_deep;
    };
    const Case cases[] = {
        {nest(64), false},
        {nest(65), true},
        {R"({"a":")" + std::string(500, '[') + R"("})", false},  // brackets in a string
        {R"({"a":"\"[[[[","b":[1]})", false},                    // an escaped quote
        {"[" + nest(64) + "]", true},
        {nest(100000), true},  // far beyond what a recursive reader survives
        {"]]]][[[", false},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(wandrel::nested_deeper_than(c.text), c.too_deep) << c.text.substr(0, 80);
        EXPECT_EQ(wandrel::read_json(c.text).is_discarded(),
                  c.too_deep || !ordered_json::accept(c.text))
            << c.text.substr(0, 80);
    }
}

}  // namespace
