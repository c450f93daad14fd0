#include "backend/server/live/live_channel.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "backend/server/phones/phone_sessions.hpp"
#include "test_client.hpp"

namespace {

using wandrel::server::LiveCommands;
using wandrel::server::read_live_message;
using wandrel::server::Steer;

std::string number(const std::optional<double>& v) {
    return v ? std::to_string(*v) : "null";
}

// What a client's message asks, written down: one line per command run.
std::vector<std::string> asked(std::string_view text) {
    std::vector<std::string> done;
    read_live_message(text, LiveCommands{.steer =
                                             [&](const Steer& s) {
                                                 done.push_back("steer " + number(s.heading) + " " +
                                                                (s.active ? "active" : "idle") +
                                                                " " + number(s.speed) +
                                                                (s.udid ? " for " + *s.udid : ""));
                                             },
                                         .ping = [&] { done.push_back("ping"); }});
    return done;
}

TEST(LiveChannel, RunsTheMessagesItKnowsAndIgnoresTheRest) {
    struct Row {
        std::string text;
        std::vector<std::string> asked;
    };
    const std::string deep = std::string(100, '[') + std::string(100, ']');
    const Row rows[] = {
        {R"({"type":"ping"})", {"ping"}},
        {R"({"type":"steer","heading":90,"active":true,"speed":2})",
         {"steer 90.000000 active 2.000000"}},
        // Absent members are null; "active" is read for its truth.
        {R"({"type":"steer"})", {"steer null idle null"}},
        {R"({"type":"steer","active":1})", {"steer null active null"}},
        {R"({"type":"steer","active":""})", {"steer null idle null"}},
        // For one phone of several.
        {R"({"type":"steer","active":true,"udid":"B"})", {"steer null active null for B"}},
        {R"({"type":"steer","active":true,"udid":null})", {"steer null active null"}},
        // Not a steer the protocol knows.
        {R"({"type":"steer","heading":"90","active":true})", {}},
        {R"({"type":"steer","speed":[1],"active":true})", {}},
        {R"({"type":"steer","active":true,"udid":7})", {}},
        {R"({"type":"jump","lat":1})", {}},
        {R"({"type":7})", {}},
        {R"(["ping"])", {}},
        {"not json", {}},
        {"", {}},
        {R"({"type":"ping","nested":)" + deep + "}", {}},
    };
    for (const Row& row : rows)
        EXPECT_EQ(asked(row.text), row.asked) << row.text;
}

// Every client hears of each change of the store, whichever list it was,
// and the state messages stay as they were.
TEST(LiveChannel, EveryClientHearsOfEachStoreChange) {
    wandrel::testing::TestServer server(true);
    wandrel::testing::WsClient a(server.port()), b(server.port());
    ASSERT_EQ(a.read().value()["type"], "state");
    ASSERT_EQ(b.read().value()["type"], "state");
    struct Case {
        const char* method;
        const char* target;
        const char* body;
        std::vector<std::string> changed;
    };
    const Case cases[] = {
        {"POST", "/api/favourites", R"({"lat":1,"lon":2,"label":"a"})", {"favourites"}},
        {"DELETE", "/api/favourites/0", "", {"favourites"}},
        {"POST",
         "/api/routes",
         R"({"name":"r","points":[{"lat":0,"lon":0},{"lat":0,"lon":1}]})",
         {"routes"}},
        {"DELETE", "/api/history", "", {"history"}},
        {"POST", "/api/realism", R"({"realism":0.5})", {"settings"}},
        {"POST", "/api/teleport", R"({"lat":1,"lon":2})", {"history"}},
        {"POST", "/api/teleport", R"({"lat":1,"lon":3})", {"history", "jumps"}},
    };
    for (const Case& c : cases) {
        ASSERT_EQ(server.request(c.method, c.target, c.body).status, 200) << c.target;
        for (auto* client : {&a, &b}) {
            std::vector<std::string> heard;
            while (heard.size() < c.changed.size()) {
                const auto msg = client->read();
                ASSERT_TRUE(msg) << c.target << ": no word of the store";
                if ((*msg)["type"] == "store")
                    heard.push_back((*msg)["changed"]);
                else
                    EXPECT_EQ(wandrel::testing::keys_of(*msg),
                              (std::vector<std::string>{"type", "state"}));
            }
            EXPECT_EQ(heard, c.changed) << c.target;
        }
    }
}

// A steer is one function whichever way it comes; each way keeps its own
// answer to a phone that is not in use. The API refuses it; the live channel
// has no answers, so it drops it and serves the client on.
TEST(LiveChannel, ASteerForAPhoneNotInUseIsRefusedByTheApiAndDroppedByTheChannel) {
    wandrel::testing::TestServer server(true);
    wandrel::testing::WsClient ws(server.port());
    const auto first = ws.read();
    ASSERT_TRUE(first && (*first)["type"] == "state");
    const auto heading_before = (*first)["state"]["mover"]["heading"];
    // Read up to the state a ping asks for: whatever the steer before it did
    // is in it.
    const auto heading_after = [&](const std::string& steer) {
        ws.send(steer);
        ws.send(R"({"type":"ping"})");
        for (auto msg = ws.read(); msg; msg = ws.read())
            if ((*msg)["type"] == "state")
                return std::optional((*msg)["state"]["mover"]["heading"]);
        return std::optional<nlohmann::ordered_json>();
    };

    const auto refused =
        server.post("/api/steer", R"({"heading":45,"active":false,"udid":"nobody"})");
    EXPECT_EQ(refused.status, 400u) << refused.body;
    EXPECT_NE(refused.body.find("That iPhone is not connected."), std::string::npos)
        << refused.body;

    const auto dropped = heading_after(R"({"type":"steer","heading":45,"active":false,)"
                                       R"("udid":"nobody"})");
    ASSERT_TRUE(dropped) << "the client was not served on";
    EXPECT_EQ(*dropped, heading_before) << "a phone not in use was steered";

    const auto steered = heading_after(R"({"type":"steer","heading":45,"active":false,)"
                                       R"("udid":"demo"})");
    ASSERT_TRUE(steered);
    EXPECT_EQ(*steered, 45.0) << "the phone in use, named, is steered";
}

}  // namespace
