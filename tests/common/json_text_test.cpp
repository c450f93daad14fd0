#include "backend/common/json_text.hpp"

#include <gtest/gtest.h>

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

}  // namespace
