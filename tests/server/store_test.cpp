// The store through the program's own endpoints: what the file holds, what is
// kept and set aside, and what the lists keep.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "test_client.hpp"

namespace {

namespace fs = std::filesystem;
using nlohmann::ordered_json;
using wandrel::testing::keys_of;
using wandrel::testing::read_file;
using wandrel::testing::Reply;
using wandrel::testing::TestServer;

// A saved route keeps the settings it was saved with, and only those: one
// saved without them, or read from an older file, is exactly as it was.
TEST(ServerStore, SavedRoutesKeepTheirSettings) {
    // Written compactly and in the very key order the server dumps, so the whole body can be
    // compared as text. The route has a name and points alone: any setting filled in with a
    // default on load would show up as a difference.
    const std::string older =
        R"({"favourites":[],"history":[],"routes":[{"name":"old","points":[{"lat":1.0,"lon":2.0,"label":null}]}],"settings":{"speed":"walk","realism":1.0}})";
    // The callback runs inside the constructor, after the data folder is made and before the
    // application is built, so the file is already there when the store is first read.
    TestServer server(true,
                      [&](const fs::path& data) { std::ofstream(data / "store.json") << older; });
    EXPECT_EQ(server.get("/api/store").body, older);
    // A new route goes to the front, hence index 0. The integers 3 and 4 come back as 3.0 and 4.0,
    // the missing label becomes null, the unknown key "extra" is dropped, and no setting is added.
    const Reply plain =
        server.post("/api/routes", R"({"name":"plain","points":[{"lat":3,"lon":4}],"extra":1})");
    EXPECT_EQ(plain.json()[0].dump(),
              R"({"name":"plain","points":[{"lat":3.0,"lon":4.0,"label":null}]})");
    // Every setting here must come back, including the ones easily taken for absent: false for
    // slow_turns and null inside times. Whole numbers become doubles, so wait_s 10 returns as 10.0
    // and time_scale 2 as 2.0.
    const Reply set = server.post(
        "/api/routes",
        R"({"name":"set","points":[{"lat":3,"lon":4},{"lat":3,"lon":5}],"loop":true,"wait_s":10,)"
        R"("wait_max_s":20,"pace_variation":0.1,"slow_turns":false,"times":[null,60],"time_scale":2})");
    ASSERT_EQ(set.status, 200u) << set.body;
    EXPECT_EQ(
        set.json()[0].dump(),
        R"({"name":"set","points":[{"lat":3.0,"lon":4.0,"label":null},{"lat":3.0,"lon":5.0,"label":null}],)"
        R"("loop":true,"wait_s":10.0,"wait_max_s":20.0,"pace_variation":0.1,"slow_turns":false,)"
        R"("times":[null,60.0],"time_scale":2.0})");
    // Two routes were put in front of it, so the order is now set, plain, old, and the old one
    // sits at index 2.
    EXPECT_EQ(set.json()[2].dump(), ordered_json::parse(older)["routes"][0].dump());
    // The reply to a saved route is the whole list, and by the time it arrives the file already
    // holds the same list.
    EXPECT_EQ(ordered_json::parse(read_file(server.store_file()))["routes"], set.json());
}

// Compares the file as text, not as parsed JSON, so a change of indentation, key order, number
// form or escaping fails here even when the data is the same.
TEST(ServerStore, FileHoldsExactlyWhatWasSaved) {
    TestServer server(true);
    EXPECT_EQ(
        server.get("/api/store").body,
        R"({"favourites":[],"history":[],"routes":[],"settings":{"speed":"walk","realism":1.0}})");
    EXPECT_FALSE(fs::exists(server.store_file())) << "nothing is written before the first change";

    // The first and third favourites share a label but not a place. The label decides: the later
    // one replaces the earlier and moves to the front, so three posts leave two entries. The
    // unknown key "x" is dropped.
    server.post("/api/favourites", R"({"lat":48.8584,"lon":2.2945,"label":"Café 😀","x":1})");
    server.post("/api/favourites", R"({"lat":1,"lon":2,"label":"home"})");
    const Reply favs = server.post("/api/favourites", R"({"lat":3,"lon":4,"label":"Café 😀"})");
    EXPECT_EQ(favs.json().dump(),
              R"([{"lat":3.0,"lon":4.0,"label":"Café 😀"},{"lat":1.0,"lon":2.0,"label":"home"}])");
    server.post(
        "/api/routes",
        R"({"name":"walk","points":[{"lat":1,"lon":2},{"lat":3.5,"lon":4,"label":"end"}]})");
    // Realism is held to a range rather than refused: 7.5 is saved as 5.0, as the end of the
    // expected file shows.
    server.post("/api/realism", R"({"realism":7.5})");
    EXPECT_EQ(read_file(server.store_file()),
              "{\n"
              "  \"favourites\": [\n"
              "    {\n      \"lat\": 3.0,\n      \"lon\": 4.0,\n      \"label\": \"Caf\\u00e9 "
              "\\ud83d\\ude00\"\n    },\n"
              "    {\n      \"lat\": 1.0,\n      \"lon\": 2.0,\n      \"label\": \"home\"\n    }\n"
              "  ],\n"
              "  \"history\": [],\n"
              "  \"routes\": [\n"
              "    {\n      \"name\": \"walk\",\n      \"points\": [\n"
              "        {\n          \"lat\": 1.0,\n          \"lon\": 2.0,\n          \"label\": "
              "null\n        },\n"
              "        {\n          \"lat\": 3.5,\n          \"lon\": 4.0,\n          \"label\": "
              "\"end\"\n        }\n"
              "      ]\n    }\n"
              "  ],\n"
              "  \"settings\": {\n    \"speed\": \"walk\",\n    \"realism\": 5.0\n  }\n"
              "}");
}

TEST(ServerStore, DeletesByPositionAndClearsHistory) {
    // New favourites go to the front, so after the two posts b is at index 0 and a at index 1.
    TestServer server(true);
    server.post("/api/favourites", R"({"lat":1,"lon":1,"label":"a"})");
    server.post("/api/favourites", R"({"lat":2,"lon":2,"label":"b"})");
    // Both the time and the text are noted. Rewriting the same list would leave the text equal, so
    // it is the time that gives away a needless save.
    const auto before = fs::last_write_time(server.store_file());
    const std::string file = read_file(server.store_file());
    // With two entries the valid positions are 0 and 1. The cases are one below, the first one
    // past the end, and one far past it; each answers 200 with the list as it stands, not an
    // error.
    for (const char* idx : {"-1", "2", "99"}) {
        const Reply r = server.request("DELETE", std::string("/api/favourites/") + idx);
        EXPECT_EQ(r.status, 200);
        EXPECT_EQ(r.json().size(), 2u) << idx;
    }
    EXPECT_EQ(fs::last_write_time(server.store_file()), before)
        << "an index outside the list saves nothing";
    EXPECT_EQ(read_file(server.store_file()), file);
    // Position 0 is b, the newest, so a is what remains.
    EXPECT_EQ(server.request("DELETE", "/api/favourites/0").json().dump(),
              R"([{"lat":1.0,"lon":1.0,"label":"a"}])");
    // No route was ever saved here: deleting from an empty list is answered like any other
    // position outside it.
    EXPECT_EQ(server.request("DELETE", "/api/routes/0").body, "[]");

    // With the file gone, its return proves a save took place. Clearing the history differs here
    // from deleting at a position outside the list, which writes nothing.
    fs::remove(server.store_file());
    EXPECT_EQ(server.request("DELETE", "/api/history").body, "[]");
    EXPECT_TRUE(fs::exists(server.store_file())) << "clearing an empty history still saves";
}

// What was deleted a moment ago goes back where it stood, as it was; a
// cleared history comes back after what was added since.
TEST(ServerStore, PutsBackWhatWasDeletedWhereItStood) {
    TestServer server(true);
    // Posted in reverse, since each goes to the front: the list reads a, b, c.
    for (const char* label : {"c", "b", "a"})
        server.post("/api/favourites",
                    R"({"lat":1,"lon":2,"label":")" + std::string(label) + R"("})");
    const std::string three = server.get("/api/store").json()["favourites"].dump();
    struct Case {
        const char* index;
        const char* label;
    };
    // First, middle and last place each get a turn. Every round must end with the list it began
    // with, so the next case can count on the same positions.
    for (const Case c : {Case{"0", "a"}, Case{"1", "b"}, Case{"2", "c"}}) {
        server.request("DELETE", std::string("/api/favourites/") + c.index);
        // A position in the path puts the entry at that place; the same post without one would put
        // it at the front, and the cases for b and c would fail.
        const Reply back =
            server.post(std::string("/api/favourites/") + c.index,
                        R"({"lat":1,"lon":2,"label":")" + std::string(c.label) + R"("})");
        ASSERT_EQ(back.status, 200) << back.body;
        EXPECT_EQ(back.json().dump(), three) << c.label;
    }
    // Put back twice (two windows' Undo), it is there once.
    server.post("/api/favourites/0", R"({"lat":1,"lon":2,"label":"b"})");
    // The list was a, b, c and b was posted to position 0 while still at position 1. The old b is
    // taken out and the new one stands first: b, a, c, still three entries.
    EXPECT_EQ(server.get("/api/store").json()["favourites"].dump(),
              R"([{"lat":1.0,"lon":2.0,"label":"b"},{"lat":1.0,"lon":2.0,"label":"a"},)"
              R"({"lat":1.0,"lon":2.0,"label":"c"}])");

    // Settings are part of this route because putting it back must restore them too, not just the
    // name and the points.
    const std::string route =
        R"({"name":"loop","points":[{"lat":1.0,"lon":2.0,"label":"here"},{"lat":3.0,"lon":4.0,"label":null}],"loop":true,"wait_s":5.0})";
    server.post("/api/routes", R"({"name":"last","points":[{"lat":0,"lon":0},{"lat":0,"lon":1}]})");
    server.post("/api/routes", route);
    const std::string routes = server.get("/api/store").json()["routes"].dump();
    // The delete names the route as well as its position; here both point to the same one, the
    // newest, at index 0.
    server.request("DELETE", "/api/routes/0?name=loop");
    EXPECT_EQ(server.post("/api/routes/0", route).json().dump(), routes);

    // Newest first, the history is now lat 2, then lat 1.
    for (const char* lat : {"1", "2"})
        server.post("/api/teleport", R"({"lat":)" + std::string(lat) + R"(,"lon":0})");
    const ordered_json old = server.get("/api/store").json()["history"];
    server.request("DELETE", "/api/history");
    server.post("/api/teleport", R"({"lat":3,"lon":0})");
    // The old entries go behind the jump made since, giving lat 3, 2, 1. They are compared whole
    // with what was read before the clearing, so their times must survive as well.
    const Reply history = server.post("/api/history", ordered_json{{"entries", old}}.dump());
    ASSERT_EQ(history.status, 200) << history.body;
    ASSERT_EQ(history.json().size(), 3u);
    EXPECT_EQ(history.json()[0]["lat"], 3.0);
    EXPECT_EQ(history.json()[1], old[0]);
    EXPECT_EQ(history.json()[2], old[1]);
    // An entry without a longitude is refused. The next check then compares the file with the
    // earlier reply, so the refused post must have left nothing behind.
    EXPECT_EQ(server.post("/api/history", R"({"entries":[{"lat":1}]})").status, 422);
    EXPECT_EQ(ordered_json::parse(read_file(server.store_file()))["history"], history.json());
}

// A saved route is renamed only where the page saw it, never onto another
// route's name.
TEST(ServerStore, RenamesARouteOnlyWhereThePageSawIt) {
    // Posting b and then a leaves a at index 0 and b at index 1.
    TestServer server(true);
    for (const char* name : {"b", "a"})
        server.post("/api/routes", R"({"name":")" + std::string(name) +
                                       R"(","points":[{"lat":0,"lon":0},{"lat":0,"lon":1}]})");
    // The request carries both the position and the name expected there. Index 1 does hold b, so
    // it becomes c and keeps its two points.
    const Reply renamed = server.post("/api/routes/1/name", R"({"name":"b","new_name":"c"})");
    ASSERT_EQ(renamed.status, 200) << renamed.body;
    EXPECT_EQ(renamed.json()[1]["name"], "c");
    EXPECT_EQ(renamed.json()[1]["points"].size(), 2u);
    struct Case {
        const char* body;
        unsigned status;
    };
    // Index 0 holds a. Expecting b there is a conflict, 409; taking c, which the route at index 1
    // now has, is refused with 400; leaving out the new name is a malformed request, 422.
    for (const Case c :
         {Case{R"({"name":"b","new_name":"d"})", 409}, Case{R"({"name":"a","new_name":"c"})", 400},
          Case{R"({"name":"a"})", 422}}) {
        const Reply r = server.post("/api/routes/0/name", c.body);
        EXPECT_EQ(r.status, c.status) << c.body << ": " << r.body;
    }
    // A position past the end counts as a route that is no longer where the page saw it, so it
    // gives the same 409 as a wrong name. A delete at such a position answers 200 instead.
    EXPECT_EQ(server.post("/api/routes/5/name", R"({"name":"a","new_name":"e"})").status, 409);
    // Read from the file, to show that none of the refused renames was saved.
    const ordered_json saved = ordered_json::parse(read_file(server.store_file()))["routes"];
    EXPECT_EQ(saved[0]["name"], "a");
    EXPECT_EQ(saved[1]["name"], "c");
}

// The last jump of each phone is kept in the file: from where, to where and
// when; the same jump told again at once (by a client that saw it) is kept
// once.
TEST(ServerStore, KeepsEachPhonesLastJump) {
    TestServer server(true);
    server.post("/api/teleport", R"({"lat":1,"lon":2})");
    EXPECT_FALSE(server.get("/api/store").json().contains("jumps")) << "a first place is no jump";
    server.post("/api/teleport", R"({"lat":3,"lon":4})");
    // The demo server's phone goes by the id "demo", and the jumps are an object keyed by such
    // ids.
    ordered_json jump = server.get("/api/store").json()["jumps"]["demo"];
    EXPECT_EQ(jump["from"].dump(), "[1.0,2.0]");
    EXPECT_EQ(jump["to"].dump(), "[3.0,4.0]");
    const std::string file = read_file(server.store_file());
    // Same phone, same start and same end as the teleport just made. The stored jump is compared
    // whole, so a repeat must not renew its time either.
    const Reply again =
        server.post("/api/jumps", R"({"lat":3,"lon":4,"from_lat":1,"from_lon":2,"udid":"demo"})");
    ASSERT_EQ(again.status, 200) << again.body;
    EXPECT_EQ(again.json()["demo"], jump);
    EXPECT_EQ(read_file(server.store_file()), file) << "the same jump is not written again";

    // Another id gets an entry of its own, and the demo phone's entry stays as it was. The reply
    // holds the jumps of both phones, which is why it can be compared with the file's whole
    // object.
    const Reply other =
        server.post("/api/jumps", R"({"lat":5,"lon":6,"from_lat":5,"from_lon":7,"udid":"other"})");
    EXPECT_EQ(other.json()["other"]["from"].dump(), "[5.0,7.0]");
    EXPECT_EQ(other.json()["demo"], jump);
    EXPECT_EQ(ordered_json::parse(read_file(server.store_file()))["jumps"], other.json());
    EXPECT_EQ(server.post("/api/jumps", R"({"lat":"x","lon":6,"from_lat":1,"from_lon":1})").status,
              422);
    EXPECT_EQ(server.post("/api/jumps", R"({"lat":1,"lon":6})").status, 422)
        << "a jump has a start";
}

// Going again where the phone stands (a place chosen twice) is no jump: the
// suggested wait of the jump that brought it there stays.
TEST(ServerStore, ATeleportToWhereThePhoneStandsKeepsItsLastJump) {
    TestServer server(true);
    server.post("/api/teleport", R"({"lat":1,"lon":2})");
    server.post("/api/teleport", R"({"lat":3,"lon":4})");
    const ordered_json jump = server.get("/api/store").json()["jumps"]["demo"];
    // The repeat still succeeds as a teleport; what must not change is the stored jump, from [1,2]
    // to [3,4]. Were it replaced, its start and end would be the same place.
    ASSERT_EQ(server.post("/api/teleport", R"({"lat":3,"lon":4})").status, 200);
    EXPECT_EQ(server.get("/api/store").json()["jumps"]["demo"], jump);
    // At this latitude 0.001 degrees of longitude is roughly 111 metres. The start is now [3,4],
    // which also shows that the repeat before it left the phone's place as it was.
    server.post("/api/teleport", R"({"lat":3,"lon":4.001})");
    EXPECT_EQ(server.get("/api/store").json()["jumps"]["demo"]["from"].dump(), "[3.0,4.0]")
        << "a short move is still a jump";
}

// A route that starts where the phone stands moves it no farther than its
// steps; one that starts elsewhere jumps there first, and that is its jump.
TEST(ServerStore, ARouteThatStartsElsewhereIsAJumpToItsStart) {
    TestServer server(true);
    server.post("/api/teleport", R"({"lat":1,"lon":2})");
    // The points are 0.01 degrees apart, about 1.1 km, so at 1.4 m/s the walk takes some 13
    // minutes and is still near its start when the next route is posted.
    ASSERT_EQ(server
                  .post("/api/route",
                        R"({"points":[{"lat":1,"lon":2},{"lat":1,"lon":2.01}],"speed":1.4})")
                  .status,
              200);
    EXPECT_FALSE(server.get("/api/store").json().contains("jumps")) << "no jump to where it stood";
    // This route starts some 300 km from the phone, so its first point becomes the end of a jump,
    // and the place the phone had reached becomes the jump's start.
    ASSERT_EQ(server
                  .post("/api/route",
                        R"({"points":[{"lat":3,"lon":4},{"lat":3,"lon":4.01}],"speed":1.4})")
                  .status,
              200);
    const ordered_json jump = server.get("/api/store").json()["jumps"]["demo"];
    EXPECT_EQ(jump["to"].dump(), "[3.0,4.0]");
    // The first route may have taken a step meanwhile.
    EXPECT_NEAR(jump["from"][0].get<double>(), 1, 1e-3) << jump;
    // A thousandth of a degree is about 111 metres, over a minute of walking at 1.4 m/s: room for
    // a slow run, yet far too little to hide a wrong start.
    EXPECT_NEAR(jump["from"][1].get<double>(), 2, 1e-3) << jump;
}

TEST(ServerStore, HistoryKeepsTheNewestFifty) {
    TestServer server(true);
    // One more than the list holds, each at its own latitude from 0 to 50, so no two are merged
    // into one row.
    for (int i = 0; i < 51; ++i)
        ASSERT_EQ(
            server
                .post("/api/teleport", R"({"lat":)" + std::to_string(i) + R"(,"lon":0,"label":""})")
                .status,
            200);
    const ordered_json history = server.get("/api/store").json()["history"];
    ASSERT_EQ(history.size(), 50u);
    // An empty label is replaced by the coordinates with five decimals; index 0 is the last jump,
    // at latitude 50.
    EXPECT_EQ(history[0]["label"], "50.00000, 0.00000");
    // Index 49 is the oldest row kept. It is latitude 1, so latitude 0, the first jump, is the one
    // that went.
    EXPECT_EQ(history[49]["lat"], 1.0) << "the oldest entry dropped";
    EXPECT_EQ(keys_of(history[0]), (std::vector<std::string>{"lat", "lon", "label", "ts"}));
}

// A route started over, or a jump made again, leaves one row for its
// place; another place or another name between them is a row of its own.
TEST(ServerStore, HistoryKeepsOneRowForTheSameMoveMadeAgain) {
    TestServer server(true);
    const std::string route =
        R"({"points":[{"lat":10,"lon":20},{"lat":10,"lon":20.0001}],"speed":1.4})";
    // The second start ends at the same place under the same name, so it must add no row.
    for (int i = 0; i < 2; ++i)
        ASSERT_EQ(server.post("/api/route", route).status, 200);
    const ordered_json once = server.get("/api/store").json()["history"];
    ASSERT_EQ(once.size(), 1u) << once.dump();
    EXPECT_EQ(once[0]["label"], "Route end");

    // Five moves, four rows: the second repeats the first and is merged, the third changes the
    // name, the fourth the longitude. The fifth equals the first but has others in between, so it
    // gets a row of its own.
    for (const char* move : {R"({"lat":1,"lon":2,"label":"a"})", R"({"lat":1,"lon":2,"label":"a"})",
                             R"({"lat":1,"lon":2,"label":"b"})", R"({"lat":1,"lon":3,"label":"b"})",
                             R"({"lat":1,"lon":2,"label":"a"})"})
        ASSERT_EQ(server.post("/api/teleport", move).status, 200);
    const ordered_json history = server.get("/api/store").json()["history"];
    std::vector<std::string> labels;
    for (const auto& row : history)
        labels.push_back(row["label"].get<std::string>() + " " + row["lon"].dump());
    // Newest first, with the route's row last. "a 2.0" appears twice, which shows that merging
    // does not search the whole history for an equal row.
    EXPECT_EQ(labels,
              (std::vector<std::string>{"a 2.0", "b 3.0", "b 2.0", "a 2.0", "Route end 20.0001"}));
}

// A route's entry is where it ends, under the name the route asked for, else
// its last stop's; a line of its own ends at the line's end, not at a stop.
TEST(ServerStore, RouteEntriesCarryTheNameTheRouteAskedFor) {
    struct Case {
        const char* body;
        const char* label;
        double lat;
    };
    // In turn: the asked name wins over the last stop's label; without it the stop's label is
    // used; an empty name counts as none and falls to "Route end"; and a line that ends at [6,7]
    // gives latitude 6, though the stop is at 5.
    const Case cases[] = {
        {R"({"points":[{"lat":1,"lon":2},{"lat":3,"lon":4,"label":"Market"}],"speed":1,
             "history_label":"Route to Market"})",
         "Route to Market", 3},
        {R"({"points":[{"lat":1,"lon":2},{"lat":3,"lon":4,"label":"Market"}],"speed":1})", "Market",
         3},
        {R"({"points":[{"lat":1,"lon":2},{"lat":3,"lon":4}],"speed":1,"history_label":""})",
         "Route end", 3},
        {R"({"points":[{"lat":5,"lon":5,"label":"Waypoint"}],"speed":1,
             "line":[[1,2],[6,7]],"history_label":"Morning run"})",
         "Morning run", 6},
    };
    for (const Case& c : cases) {
        // A fresh server for each case, so index 0 can only be the row of that case's route.
        TestServer server(true);
        ASSERT_EQ(server.post("/api/route", c.body).status, 200) << c.body;
        const ordered_json entry = server.get("/api/store").json()["history"][0];
        EXPECT_EQ(entry["label"], c.label) << c.body;
        EXPECT_EQ(entry["lat"], c.lat) << c.body;
    }
    TestServer server(true);
    // One character over 200 is refused as malformed, not cut short.
    const std::string too_long =
        R"({"points":[{"lat":1,"lon":2},{"lat":3,"lon":4}],"speed":1,"history_label":")" +
        std::string(201, 'x') + R"("})";
    EXPECT_EQ(server.post("/api/route", too_long).status, 422);
}

TEST(ServerStore, KeepsWhatItReadAndSetsAsideWhatItCouldNot) {
    {
        // The key "mine" is unknown to the store and must survive both the load and the next save.
        // The empty settings also show that a file may lack the realism value.
        TestServer server(true, [](const fs::path& data) {
            std::ofstream(data / "store.json")
                << R"({"favourites":[],"history":[],"routes":[],"settings":{},"mine":[1]})";
        });
        EXPECT_EQ(server.get("/api/store").json()["mine"].dump(), "[1]");
        // The lower end of the range: -1 is saved as 0.0, as 7.5 is saved as 5.0 elsewhere.
        server.post("/api/realism", R"({"realism":-1})");
        const ordered_json saved = ordered_json::parse(read_file(server.store_file()));
        EXPECT_EQ(saved["mine"].dump(), "[1]");
        EXPECT_EQ(saved["settings"]["realism"], 0.0);
    }
    {
        TestServer server(
            true, [](const fs::path& data) { std::ofstream(data / "store.json") << "{broken"; });
        EXPECT_EQ(server.get("/api/store").json()["favourites"].dump(), "[]");
        server.post("/api/favourites", R"({"lat":1,"lon":1,"label":"a"})");
        // The rest of the name after the prefix is not fixed, so the folder is searched. There
        // must be exactly one such file even after a save has written a new store.json beside it.
        std::vector<fs::path> aside;
        for (const auto& e : fs::directory_iterator(server.data()))
            if (e.path().filename().string().starts_with("store.json.unreadable-"))
                aside.push_back(e.path());
        ASSERT_EQ(aside.size(), 1u) << "the unreadable file must be kept";
        // Kept byte for byte, so what was in it can still be recovered by hand.
        EXPECT_EQ(read_file(aside[0]), "{broken");
        EXPECT_EQ(ordered_json::parse(read_file(server.store_file()))["favourites"].size(), 1u);
    }
    {
        // A store of another shape is set aside like an unreadable one, and
        // every endpoint works on the empty store that replaces it.
        TestServer server(true,
                          [](const fs::path& data) { std::ofstream(data / "store.json") << "[]"; });
        // "[]" is valid JSON but a list, where the store needs an object. The favourite and the
        // teleport write to different parts of the store, so both must exist in the replacement.
        EXPECT_EQ(server.post("/api/favourites", R"({"lat":1,"lon":1,"label":"a"})").status, 200);
        EXPECT_EQ(server.post("/api/teleport", R"({"lat":1,"lon":1})").status, 200);
        // The state tells the page that a file was set aside, so the loss is not silent.
        EXPECT_FALSE(server.get("/api/state").json()["storage"]["set_aside"].is_null());
    }
}

}  // namespace
