// The store file when things go wrong: damaged files, links, leftovers of an
// interrupted save, and writes that fail.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <linux/capability.h>
#include <sched.h>
#include <sys/ioctl.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <thread>

#include <filesystem>
#include <fstream>
#include <optional>
#include <string>

#include <nlohmann/json.hpp>

#include "backend/server/shared/records.hpp"
#include "backend/server/store/store.hpp"
#include "test_client.hpp"

namespace {

namespace fs = std::filesystem;
using nlohmann::ordered_json;
using namespace wandrel::testing;
using wandrel::server::HISTORY_LIMIT;
using wandrel::server::MAX_FAVOURITES;
using wandrel::server::MAX_LINE_POINTS;
using wandrel::server::MAX_SAVED_POINTS;
using wandrel::server::MAX_SAVED_ROUTES;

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

// A whole file that is no store is moved aside. Of one that is, only what
// the API would refuse is set aside: a member of the wrong kind takes its
// default, an entry that does not fit or lies beyond its list's limit is
// left out, a setting that does not fit takes its default and a text's
// bytes that are no UTF-8 become U+FFFD; each is named and the file is
// copied aside whole. Either way the user is told, and the rest loads.
TEST(StoreFaults, ADamagedStoreIsSetAsideAtStartAndTheUserIsTold) {
    struct Case {
        std::string name;
        std::function<void(const fs::path& file)> damage;
        std::string kept = EMPTY_STORE;       // what loads
        std::vector<std::string> parts = {};  // what is named as set aside
    };
    auto write = [](std::string text) {
        return [text](const fs::path& file) { std::ofstream(file) << text; };
    };
    const std::string good_favourite = R"({"lat":1.0,"lon":2.0,"label":"Home"})";
    const std::string good_place = R"({"lat":1.0,"lon":2.0,"label":"There","ts":5.0})";
    const std::string good_route = R"({"name":"R","points":[{"lat":1.0,"lon":2.0,"label":null}]})";
    const std::string good_settings = R"({"speed":"walk","realism":1.0})";
    auto with = [&](std::string favourites, std::string history, std::string routes,
                    std::string settings = "") {
        return R"({"favourites":[)" + favourites + R"(],"history":[)" + history +
               R"(],"routes":[)" + routes + R"(],"settings":)" +
               (settings.empty() ? good_settings : settings) + "}";
    };
    const std::string rest = with(good_favourite, good_place, good_route);
    // `n` copies of `entry`.
    auto many = [](std::size_t n, const std::string& entry) {
        std::string list;
        for (std::size_t i = 0; i < n; ++i)
            list += (i ? "," : "") + entry;
        return list;
    };
    // A stop and a line of the longest a route may have, and how many such
    // routes the points of all saved routes take.
    const std::string long_route = R"({"name":"L","points":[{"lat":1.0,"lon":2.0,"label":null}],)"
                                   R"("line":[)" +
                                   many(MAX_LINE_POINTS, "[1.0,2.0]") + "]}";
    const std::size_t long_routes_kept = MAX_SAVED_POINTS / (MAX_LINE_POINTS + 1);
    const std::string no_utf8 =
        "Ho\xFF"
        "me";
    const std::string mended =
        "Ho\xEF\xBF\xBD"
        "me";
    const Case cases[] = {
        {"corrupt", write("{\"favourites\": [")},
        {"truncated", write(EMPTY_STORE.substr(0, 40))},
        {"empty object", write("{}")},
        {"a list", write("[]")},
        {"a folder", [](const fs::path& file) { fs::create_directories(file / "inside"); }},
        {"a pipe", [](const fs::path& file) { ::mkfifo(file.c_str(), 0600); }},
        {"a link to an endless device",
         [](const fs::path& file) { fs::create_symlink("/dev/zero", file); }},
        {"beyond any size a store reaches",
         [](const fs::path& file) {
             std::ofstream(file) << EMPTY_STORE;
             fs::resize_file(file, std::uintmax_t{200} << 20);
         }},
        {"bytes that are no UTF-8 outside any text", write("{\"favourites\":[]\xFF}")},
        {"favourites of the wrong kind",
         write(R"({"favourites":{},"history":[]})"),
         EMPTY_STORE,
         {"favourites"}},
        {"favourites of the wrong kind beside good entries",
         write(R"({"favourites":{"a":1},"history":[)" + good_place + R"(],"routes":[)" +
               good_route + R"(],"settings":)" + good_settings + "}"),
         with("", good_place, good_route),
         {"favourites"}},
        {"settings of the wrong kind",
         write(with(good_favourite, good_place, good_route, "5")),
         rest,
         {"settings"}},
        {"settings the API refuses",
         write(with(good_favourite, good_place, good_route, R"({"speed":5,"realism":"high"})")),
         rest,
         {"settings.speed", "settings.realism"}},
        {"a realism beyond its range",
         write(with(good_favourite, good_place, good_route,
                    R"({"speed":"run","realism":6,"mine":true})")),
         with(good_favourite, good_place, good_route,
              R"({"speed":"run","realism":1.0,"mine":true})"),
         {"settings.realism"}},
        {"labels that are no UTF-8",
         write(
             with(R"({"lat":1.0,"lon":2.0,"label":")" + no_utf8 + R"("})", good_place,
                  R"({"name":"R","points":[{"lat":1.0,"lon":2.0,"label":")" + no_utf8 + R"("}]})")),
         with(R"({"lat":1.0,"lon":2.0,"label":")" + mended + R"("})", good_place,
              R"({"name":"R","points":[{"lat":1.0,"lon":2.0,"label":")" + mended + R"("}]})"),
         {"favourites[0].label", "routes[0].points[0].label"}},
        {"lists beyond their limits",
         write(with(many(MAX_FAVOURITES + 2, good_favourite), many(HISTORY_LIMIT + 1, good_place),
                    many(MAX_SAVED_ROUTES + 1, good_route))),
         with(many(MAX_FAVOURITES, good_favourite), many(HISTORY_LIMIT, good_place),
              many(MAX_SAVED_ROUTES, good_route)),
         {"favourites[" + std::to_string(MAX_FAVOURITES) + "-" +
              std::to_string(MAX_FAVOURITES + 1) + "]",
          "history[" + std::to_string(HISTORY_LIMIT) + "]",
          "routes[" + std::to_string(MAX_SAVED_ROUTES) + "]"}},
        {"saved routes beyond the points kept in all",
         write(with(good_favourite, good_place, many(long_routes_kept + 1, long_route))),
         with(good_favourite, good_place, many(long_routes_kept, long_route)),
         {"routes[" + std::to_string(long_routes_kept) + "]"}},
        {"a favourite without coordinates",
         write(with(R"({"label":"Nowhere"},)" + good_favourite, good_place, good_route)),
         rest,
         {"favourites[0]"}},
        {"favourites that are no objects",
         write(with(R"(5,"Home",null,)" + good_favourite, good_place, good_route)),
         rest,
         {"favourites[0]", "favourites[1]", "favourites[2]"}},
        {"a place in the history with a text for a number",
         write(
             with(good_favourite, good_place + R"(,{"lat":"1","lon":2,"label":"x"})", good_route)),
         rest,
         {"history[1]"}},
        {"a saved route without stops",
         write(with(good_favourite, good_place, R"({"name":"No stops"},)" + good_route)),
         rest,
         {"routes[0]"}},
        {"a saved route whose times do not fit its stops",
         write(with(good_favourite, good_place,
                    good_route + R"(,{"name":"T","points":[{"lat":1,"lon":2}],"times":[1,2]})")),
         rest,
         {"routes[1]"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        std::string before;
        TestServer server(true, [&](const fs::path& data) {
            c.damage(data / "store.json");
            if (!c.parts.empty())
                before = read_file(data / "store.json");
        });
        const auto aside = set_aside_files(server.data());
        ASSERT_EQ(aside.size(), 1u) << "set aside at start, before any save";
        EXPECT_EQ(server.get("/api/store").body, c.kept);
        const auto storage = server.get("/api/state").json()["storage"];
        EXPECT_EQ(storage["set_aside"], aside[0].filename().string());
        EXPECT_EQ(storage["set_aside_parts"], ordered_json(c.parts));
        EXPECT_TRUE(storage["write_error"].is_null());
        if (!before.empty()) {
            EXPECT_EQ(read_file(aside[0]), before) << "the whole file is kept aside";
        }
        // The program works on what loaded, and the old file is untouched.
        EXPECT_EQ(server.post("/api/favourites", R"({"lat":1,"lon":2,"label":"Home"})").status,
                  200);
        EXPECT_EQ(server.request("DELETE", "/api/favourites/0?label=Home").status, 200);
        EXPECT_EQ(set_aside_files(server.data()), aside);
    }
}

// Without the right to read (which root has whatever the permissions say),
// in the calling thread and the threads it starts from now on.
class WithoutOverride {
  public:
    WithoutOverride() {
        ::syscall(SYS_capget, &header_, saved_);
        __user_cap_data_struct lowered[2] = {saved_[0], saved_[1]};
        lowered[0].effective &= ~((1u << CAP_DAC_OVERRIDE) | (1u << CAP_DAC_READ_SEARCH));
        ::syscall(SYS_capset, &header_, lowered);
    }
    ~WithoutOverride() { ::syscall(SYS_capset, &header_, saved_); }
    WithoutOverride(const WithoutOverride&) = delete;
    WithoutOverride& operator=(const WithoutOverride&) = delete;

  private:
    __user_cap_header_struct header_{_LINUX_CAPABILITY_VERSION_3, 0};
    __user_cap_data_struct saved_[2]{};
};

// A store that may not be read, in a folder where it can't be moved aside
// either: the state says so from the start, and each change is refused with
// the reason until the file can be set aside.
TEST(StoreFaults, AStoreItMayNotReadIsToldAtStart) {
    std::optional<WithoutOverride> plain_user;
    TestServer server(true, [&](const fs::path& data) {
        std::ofstream(data / "store.json") << EMPTY_STORE;
        fs::permissions(data / "store.json", fs::perms::none);
        fs::permissions(data, fs::perms::owner_read | fs::perms::owner_exec);
        plain_user.emplace();
    });
    plain_user.reset();
    const auto storage = server.get("/api/state").json()["storage"];
    ASSERT_TRUE(storage["write_error"].is_string()) << storage.dump();
    EXPECT_NE(storage["write_error"].get<std::string>().find("could not be read"),
              std::string::npos);
    EXPECT_EQ(server.get("/api/store").body, EMPTY_STORE);
    const Reply refused = server.post("/api/favourites", R"({"lat":1,"lon":2,"label":"Home"})");
    EXPECT_EQ(refused.status, 400);
    EXPECT_NE(refused.body.find("could not be read"), std::string::npos) << refused.body;

    fs::permissions(server.data(), fs::perms::owner_all);
    fs::permissions(server.store_file(), fs::perms::owner_read | fs::perms::owner_write);
    EXPECT_EQ(server.post("/api/favourites", R"({"lat":1,"lon":2,"label":"Home"})").status, 200);
    EXPECT_EQ(set_aside_files(server.data()).size(), 1u);
    EXPECT_TRUE(server.get("/api/state").json()["storage"]["write_error"].is_null());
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

    // A move happens whatever becomes of its history: it answers success,
    // and the state tells that the history was not saved.
    struct Row {
        std::string method, path, body;
        unsigned status = 400;
    };
    const Row rows[] = {
        {"POST", "/api/favourites", R"({"lat":3,"lon":4,"label":"Lost"})"},
        {"POST", "/api/routes", R"({"name":"R","points":[{"lat":1,"lon":2}]})"},
        {"DELETE", "/api/favourites/0?label=Kept", ""},
        {"DELETE", "/api/history", ""},
        {"POST", "/api/realism", R"({"realism":4})"},
        {"POST", "/api/teleport", R"({"lat":5,"lon":6})", 200},
        {"POST", "/api/route", R"({"points":[{"lat":5,"lon":6},{"lat":5,"lon":6.001}],"speed":2})",
         200},
    };
    for (const auto& row : rows) {
        const Reply r = server.request(row.method, row.path, row.body);
        EXPECT_EQ(r.status, row.status) << row.path << ": " << r.body;
        if (row.status == 200)
            continue;
        EXPECT_NE(r.body.find("data folder could not be written"), std::string::npos) << r.body;
        EXPECT_EQ(r.body.find(server.data().string()), std::string::npos) << "no paths: " << r.body;
    }
    EXPECT_EQ(server.get("/api/store").body, before) << "nothing of the failed changes is kept";
    auto state = server.get("/api/state").json();
    EXPECT_FALSE(state["storage"]["write_error"].is_null());
    EXPECT_EQ(state["mover"]["realism"], 1.0) << "the realism change was not applied either";
    EXPECT_EQ(state["mover"]["mode"], "route") << "the route plays";

    fs::remove_all(blocker);
    EXPECT_EQ(server.post("/api/favourites", R"({"lat":3,"lon":4,"label":"Saved"})").status, 200);
    EXPECT_TRUE(server.get("/api/state").json()["storage"]["write_error"].is_null());
}

// A disk that is really full: a 64 KB tmpfs as the data folder, in a mount
// namespace of this test's own (which needs root).
TEST(StoreFaults, AFullDiskKeepsWhatWasWrittenAndNothingMore) {
    if (::geteuid() != 0)
        GTEST_SKIP() << "mounting a small tmpfs needs root";
    if (::unshare(CLONE_NEWNS) != 0 ||
        ::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0)
        GTEST_SKIP() << "no mount namespace of our own here: " << std::strerror(errno);
    bool mounted = false;
    TestServer server(true, [&](const fs::path& data) {
        mounted = ::mount("tmpfs", data.c_str(), "tmpfs", 0, "size=64k") == 0;
    });
    if (!mounted)
        GTEST_SKIP() << "could not mount a tmpfs: " << std::strerror(errno);

    std::vector<std::string> acknowledged;
    Reply refused;
    for (int i = 0; i < 1000 && refused.status == 0; ++i) {
        const std::string label = "place " + std::to_string(i) + " " + std::string(150, 'x');
        const Reply r =
            server.post("/api/favourites", R"({"lat":1,"lon":2,"label":")" + label + R"("})");
        if (r.status == 200)
            acknowledged.push_back(label);
        else
            refused = r;
    }
    ASSERT_EQ(refused.status, 400) << "the disk never filled";
    EXPECT_NE(refused.body.find("data folder could not be written"), std::string::npos)
        << refused.body;
    const auto saved = ordered_json::parse(read_file(server.store_file()));
    EXPECT_EQ(saved["favourites"].size(), acknowledged.size());
    EXPECT_EQ(server.get("/api/store").json()["favourites"], saved["favourites"])
        << "what the server lists is what the file holds";
    EXPECT_FALSE(server.get("/api/state").json()["storage"]["write_error"].is_null());
    EXPECT_FALSE(fs::exists(server.data() / "store.json.tmp"));
    // Room again: the next change is kept and the warning goes.
    EXPECT_EQ(server.request("DELETE", "/api/history").status, 200);
    for (int i = 0; i < 10; ++i)
        EXPECT_EQ(server.request("DELETE", "/api/favourites/0").status, 200);
    EXPECT_TRUE(server.get("/api/state").json()["storage"]["write_error"].is_null());
    ::umount2(server.data().c_str(), MNT_DETACH);
}

// A disk that takes its time: the save of one change hangs in its write
// (a pipe nobody reads stands in for the temporary file). Meanwhile the loop
// answers, a second change waits its turn, and each is kept only when it is
// written.
TEST(StoreFaults, ASlowSaveHoldsNothingButTheChangesAfterIt) {
    TestServer server(true);
    // Big enough that its text fills the pipe: the write then blocks.
    std::string stops;
    for (int i = 0; i < 1000; ++i)
        stops += std::string(i ? "," : "") + R"({"lat":1.234567,"lon":2.345678,"label":"stop"})";
    ASSERT_EQ(server.post("/api/routes", R"({"name":"Long","points":[)" + stops + "]}").status,
              200);
    const fs::path temp = server.data() / "store.json.tmp";
    ASSERT_EQ(::mkfifo(temp.c_str(), 0600), 0);
    const int pipe = ::open(temp.c_str(), O_RDONLY | O_NONBLOCK);
    ASSERT_GE(pipe, 0);

    Reply first, second;
    std::thread a(
        [&] { first = server.post("/api/favourites", R"({"lat":1,"lon":2,"label":"A"})"); });
    int queued = 0;
    for (int i = 0; i < 1000 && queued < 4096; ++i) {
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
        ::ioctl(pipe, FIONREAD, &queued);
    }
    ASSERT_GE(queued, 4096) << "the save never reached its write";
    EXPECT_EQ(server.get("/api/state").status, 200) << "the loop answers while the disk waits";
    std::thread b(
        [&] { second = server.post("/api/favourites", R"({"lat":3,"lon":4,"label":"B"})"); });
    // Emptying the pipe lets the first write end; a pipe can't be synced, so
    // that save fails like a disk that can't keep what it was given.
    char buf[65536];
    for (;;) {
        const ssize_t n = ::read(pipe, buf, sizeof buf);
        if (n == 0)
            break;
        if (n < 0)
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    a.join();
    b.join();
    ::close(pipe);
    EXPECT_EQ(first.status, 400) << first.body;
    EXPECT_EQ(second.status, 200) << second.body;
    const auto saved = ordered_json::parse(read_file(server.store_file()));
    ASSERT_EQ(saved["favourites"].size(), 1u);
    EXPECT_EQ(saved["favourites"][0]["label"], "B");
    EXPECT_EQ(server.get("/api/store").json()["favourites"], saved["favourites"]);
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
