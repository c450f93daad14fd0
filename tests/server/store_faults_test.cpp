// The store file when things go wrong: damaged files, links, leftovers of an
// interrupted save, and writes that fail.
#include <gtest/gtest.h>

#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <string>

#include <nlohmann/json.hpp>

#include "test_client.hpp"

namespace {

namespace fs = std::filesystem;
using nlohmann::ordered_json;
using namespace wandrel::testing;

const std::string EMPTY_STORE =
    R"({"favourites":[],"history":[],"routes":[],"settings":{"speed":"walk","realism":1.0}})";

// The files beside store.json whose names start so.
std::vector<fs::path> set_aside_files(const fs::path& data) {
    std::vector<fs::path> found;
    for (const auto& entry : fs::directory_iterator(data))
        if (entry.path().filename().string().starts_with("store.json.unreadable-"))
            found.push_back(entry.path());
    return found;
}

TEST(StoreFaults, ADamagedStoreIsSetAsideAtStartAndTheUserIsTold) {
    struct Case {
        std::string name;
        std::function<void(const fs::path& file)> damage;
    };
    auto write = [](std::string text) {
        return [text](const fs::path& file) { std::ofstream(file) << text; };
    };
    const Case cases[] = {
        {"corrupt", write("{\"favourites\": [")},
        {"truncated", write(EMPTY_STORE.substr(0, 40))},
        {"empty object", write("{}")},
        {"a list", write("[]")},
        {"favourites of the wrong kind", write(R"({"favourites":{},"history":[]})")},
        {"a folder", [](const fs::path& file) { fs::create_directories(file / "inside"); }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        TestServer server(true, [&](const fs::path& data) { c.damage(data / "store.json"); });
        const auto aside = set_aside_files(server.data());
        ASSERT_EQ(aside.size(), 1u) << "set aside at start, before any save";
        EXPECT_EQ(server.get("/api/store").body, EMPTY_STORE);
        const auto storage = server.get("/api/state").json()["storage"];
        EXPECT_EQ(storage["set_aside"], aside[0].filename().string());
        EXPECT_TRUE(storage["write_error"].is_null());
        // The program works on an empty store, and the old file is untouched.
        EXPECT_EQ(server.post("/api/favourites", R"({"lat":1,"lon":2,"label":"Home"})").status,
                  200);
        EXPECT_EQ(set_aside_files(server.data()), aside);
    }
}

TEST(StoreFaults, AnOlderStoreMissingAMemberLoadsWithItsDefault) {
    TestServer server(true, [](const fs::path& data) {
        std::ofstream(data / "store.json")
            << R"({"favourites":[{"lat":1,"lon":2,"label":"Home"}],"history":[]})";
    });
    EXPECT_TRUE(set_aside_files(server.data()).empty());
    const auto store = server.get("/api/store").json();
    EXPECT_EQ(store["favourites"][0]["label"], "Home");
    EXPECT_EQ(store["routes"].dump(), "[]");
}

TEST(StoreFaults, ALinkedStoreIsWrittenThroughAndALeftoverTemporaryFileGoes) {
    fs::path elsewhere;
    TestServer server(true, [&](const fs::path& data) {
        elsewhere = data.parent_path() / "synced";
        fs::create_directories(elsewhere);
        std::ofstream(elsewhere / "real.json") << EMPTY_STORE;
        fs::create_symlink(elsewhere / "real.json", data / "store.json");
        std::ofstream(data / "store.json.tmp") << "half a save";
        std::ofstream(elsewhere / "real.json.tmp") << "half a save";
    });
    EXPECT_FALSE(fs::exists(server.data() / "store.json.tmp"));
    EXPECT_FALSE(fs::exists(elsewhere / "real.json.tmp"));
    ASSERT_EQ(server.post("/api/favourites", R"({"lat":1,"lon":2,"label":"Home"})").status, 200);
    EXPECT_TRUE(fs::is_symlink(server.data() / "store.json")) << "the link stays a link";
    EXPECT_NE(read_file(elsewhere / "real.json").find("Home"), std::string::npos);
}

// A write that fails keeps nothing of its change, says so in plain words and
// shows in the state until a write succeeds again.
TEST(StoreFaults, AFailedWriteKeepsNothingAndIsShownUntilAWriteSucceeds) {
    TestServer server(true);
    ASSERT_EQ(server.post("/api/favourites", R"({"lat":1,"lon":2,"label":"Kept"})").status, 200);
    const std::string before = server.get("/api/store").body;
    // The save's temporary file can't be made: as good as a full disk.
    const fs::path blocker = server.data() / "store.json.tmp";
    fs::create_directories(blocker / "inside");

    struct Row {
        std::string method, path, body;
    };
    const Row rows[] = {
        {"POST", "/api/favourites", R"({"lat":3,"lon":4,"label":"Lost"})"},
        {"POST", "/api/routes", R"({"name":"R","points":[{"lat":1,"lon":2}]})"},
        {"DELETE", "/api/favourites/0?label=Kept", ""},
        {"DELETE", "/api/history", ""},
        {"POST", "/api/realism", R"({"realism":4})"},
        {"POST", "/api/teleport", R"({"lat":5,"lon":6})"},
    };
    for (const auto& row : rows) {
        const Reply r = server.request(row.method, row.path, row.body);
        EXPECT_EQ(r.status, 400) << row.path << ": " << r.body;
        EXPECT_NE(r.body.find("data folder could not be written"), std::string::npos) << r.body;
        EXPECT_EQ(r.body.find(server.data().string()), std::string::npos) << "no paths: " << r.body;
    }
    EXPECT_EQ(server.get("/api/store").body, before) << "nothing of the failed changes is kept";
    auto state = server.get("/api/state").json();
    EXPECT_FALSE(state["storage"]["write_error"].is_null());
    EXPECT_EQ(state["mover"]["realism"], 1.0) << "the realism change was not applied either";

    fs::remove_all(blocker);
    EXPECT_EQ(server.post("/api/favourites", R"({"lat":3,"lon":4,"label":"Saved"})").status, 200);
    EXPECT_TRUE(server.get("/api/state").json()["storage"]["write_error"].is_null());
}

// Two windows: one adds at the front while the other deletes what it saw at
// index 0. The delete says what it expects there, so nothing wrong goes.
TEST(StoreFaults, ADeleteThatNoLongerMatchesDeletesNothing) {
    TestServer server(true);
    server.post("/api/favourites", R"({"lat":1,"lon":2,"label":"Seen"})");
    server.post("/api/favourites", R"({"lat":3,"lon":4,"label":"Added elsewhere"})");
    const Reply stale = server.request("DELETE", "/api/favourites/0?label=Seen");
    EXPECT_EQ(stale.status, 409) << stale.body;
    EXPECT_EQ(server.get("/api/store").json()["favourites"].size(), 2u);
    EXPECT_EQ(server.request("DELETE", "/api/favourites/5?label=Seen").status, 409);
    const Reply right = server.request("DELETE", "/api/favourites/1?label=Seen");
    EXPECT_EQ(right.status, 200) << right.body;
    EXPECT_EQ(right.json().dump().find("Seen"), std::string::npos);
    // Without the expectation, deleting by position works as it always did.
    EXPECT_EQ(server.request("DELETE", "/api/favourites/0").status, 200);
    server.post("/api/routes", R"({"name":"A","points":[{"lat":1,"lon":2}]})");
    EXPECT_EQ(server.request("DELETE", "/api/routes/0?name=B").status, 409);
    EXPECT_EQ(server.request("DELETE", "/api/routes/0?name=A").status, 200);
}

}  // namespace
