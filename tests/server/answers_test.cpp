/*
 * Checks that quotes, newlines and backslashes are escaped in the JSON error bodies, and that the
 * status given is kept.
 */
#include "backend/server/shared/answers.hpp"

#include <gtest/gtest.h>

namespace {

using namespace wandrel::server;

TEST(AnswerShapes, TextIsEscapedInBothShapes) {
    EXPECT_EQ(envelope_reply("say \"hi\"\n").body, R"({"ok":false,"error":"say \"hi\"\n"})");
    EXPECT_EQ(detail_reply("a\\b", 502).body, R"({"detail":"a\\b"})");
    EXPECT_EQ(detail_reply("a\\b", 502).status, 502u);
    EXPECT_EQ(ok_reply().body, R"({"ok":true})");
}

}  // namespace
