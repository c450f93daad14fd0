#include "backend/server/phones/phone_sessions.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <cmath>
#include <functional>
#include <future>
#include <thread>

#include <boost/asio/io_context.hpp>
#include <nlohmann/json.hpp>

#include "backend/device/demo_library.hpp"
#include "backend/motion/geodesy.hpp"
#include "tests/server/fake_phones.hpp"
#include "tests/server/test_client.hpp"
#include "tests/support/run_to_completion.hpp"

namespace {

using nlohmann::ordered_json;
using wandrel::motion::Coord;
using wandrel::motion::haversine;
using wandrel::testing::FakePhones;
using wandrel::testing::Reply;
using wandrel::testing::TestServer;

constexpr const char* ROUTE_FROM_PARIS =
    R"("points":[{"lat":48.85,"lon":2.35},{"lat":48.86,"lon":2.36}],"speed":1.4)";

// Waits for `done` (checked every few milliseconds, for a few seconds at most).
bool eventually(const std::function<bool()>& done,
                std::chrono::seconds limit = std::chrono::seconds(10)) {
    const auto end = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < end) {
        if (done())
            return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return done();
}

std::vector<std::string> udids_in_use(TestServer& server) {
    std::vector<std::string> found;
    const ordered_json state = server.get("/api/state").json();
    for (const auto& entry : state["sessions"])
        found.push_back(entry["udid"]);
    return found;
}

ordered_json session_of(TestServer& server, const std::string& udid) {
    const ordered_json state = server.get("/api/state").json();
    for (const auto& entry : state["sessions"])
        if (entry["udid"] == udid)
            return entry;
    return nullptr;
}

// A legacy phone and two on 17.4 and later, through their own tunnels.
std::shared_ptr<FakePhones> three_phones() {
    return std::make_shared<FakePhones>(
        std::vector<FakePhones::Phone>{{"A", "16.7.2", "Ann's iPhone"},
                                       {"B", "17.5", "Bob's iPhone"},
                                       {"C", "18.1", "Cy's iPhone"}});
}

void connect_all(TestServer& server) {
    for (const char* udid : {"A", "B", "C"}) {
        const Reply connect =
            server.post("/api/connect", std::string(R"({"udid":")") + udid + "\"}");
        ASSERT_EQ(connect.status, 200) << connect.body;
    }
}

TEST(PhoneSessions, EachPhoneInUseHasItsOwnSessionAndMovement) {
    auto phones = three_phones();
    TestServer server(false, {}, phones);
    connect_all(server);
    EXPECT_EQ(udids_in_use(server), (std::vector<std::string>{"A", "B", "C"}));
    // The one connected last is the one the page drives.
    EXPECT_EQ(server.get("/api/state").json()["device"]["udid"], "C");

    ASSERT_EQ(server.post("/api/teleport", R"({"lat":10,"lon":20,"udid":"A"})").status, 200);
    ASSERT_EQ(
        server.post("/api/route", std::string("{") + ROUTE_FROM_PARIS + R"(,"udid":"B"})").status,
        200);
    EXPECT_EQ(phones->record("A").fixes.back(), (std::array<double, 2>{10, 20}));
    EXPECT_EQ(phones->record("B").fixes.front(), (std::array<double, 2>{48.85, 2.35}));
    EXPECT_TRUE(phones->record("C").fixes.empty()) << "the current phone was not named";

    const ordered_json state = server.get("/api/state").json();
    EXPECT_EQ(state["sessions"][0]["name"], "Ann's iPhone");
    EXPECT_EQ(state["sessions"][0]["ios"], "16.7.2");
    EXPECT_EQ(state["sessions"][0]["mover"]["mode"], "teleport");
    EXPECT_EQ(state["sessions"][1]["mover"]["mode"], "route");
    EXPECT_EQ(state["sessions"][2]["device"]["status"], "connected");
    EXPECT_EQ(state["mover"]["mode"], "idle") << "the current phone's own movement";

    ASSERT_EQ(server.post("/api/select", R"({"udid":"B"})").status, 200);
    const ordered_json chosen = server.get("/api/state").json();
    EXPECT_EQ(chosen["device"]["udid"], "B");
    EXPECT_EQ(chosen["mover"]["mode"], "route");
    // Without a phone named, an action goes to the one chosen.
    ASSERT_EQ(server.post("/api/stop").status, 200);
    EXPECT_EQ(session_of(server, "B")["mover"]["mode"], "teleport");
    EXPECT_EQ(session_of(server, "A")["mover"]["mode"], "teleport");

    // The store is everyone's.
    EXPECT_EQ(server.get("/api/store").json()["history"].size(), 2u);
}

TEST(PhoneSessions, RefusesActionsForPhonesThatAreNotInUse) {
    auto phones = three_phones();
    TestServer server(false, {}, phones);
    ASSERT_EQ(server.post("/api/connect", R"({"udid":"A"})").status, 200);
    struct Row {
        std::string path, body;
    };
    const Row rows[] = {
        {"/api/teleport", R"({"lat":1,"lon":2,"udid":"B"})"},
        {"/api/speed", R"({"speed":2,"udid":"B"})"},
        {"/api/stop", R"({"udid":"B"})"},
        {"/api/select", R"({"udid":"B"})"},
        {"/api/follow", R"({"udid":"B","leader":"A"})"},
        {"/api/follow", R"({"udid":"A","leader":"B"})"},
    };
    for (const Row& row : rows) {
        const Reply reply = server.post(row.path, row.body);
        EXPECT_EQ(reply.status, 400) << row.path << " " << row.body;
        EXPECT_EQ(reply.body, R"({"ok":false,"error":"That iPhone is not connected."})")
            << row.path;
    }
    EXPECT_TRUE(phones->record("A").fixes.empty());
    EXPECT_EQ(server.post("/api/select", R"({})").status, 422);
}

// The demo never refuses a connect: a udid of one of its phones connects that
// one, any other is answered with the current phone and changes nothing. Each
// row runs after the ones above it on one demo of three phones.
TEST(PhoneSessions, DemoConnectAnswersWithADemoPhoneWhateverIsNamed) {
    TestServer server(true, {}, wandrel::device::make_demo_library(3));
    struct Row {
        std::string what;
        bool disconnect_current_first;
        std::string udid;
        std::string answered;  // the phone in the answer, then the current one
        std::vector<std::string> in_use;
    };
    const Row rows[] = {
        {"a phone the demo does not have", false, "anything", "demo", {"demo"}},
        {"no udid at all", false, "", "demo", {"demo"}},
        {"one of its phones", false, "demo-3", "demo-3", {"demo", "demo-3"}},
        {"another one while that one is current", false, "nope", "demo-3", {"demo", "demo-3"}},
        {"the current phone gone", true, "nope", "demo", {"demo"}},
    };
    for (const Row& row : rows) {
        if (row.disconnect_current_first) {
            ASSERT_EQ(server.post("/api/disconnect").status, 200) << row.what;
        }
        const Reply reply = server.post(
            "/api/connect", row.udid.empty() ? "{}" : R"({"udid":")" + row.udid + "\"}");
        ASSERT_EQ(reply.status, 200) << row.what << ": " << reply.body;
        const ordered_json device = reply.json()["device"];
        EXPECT_EQ(device["udid"], row.answered) << row.what;
        EXPECT_EQ(device["name"], row.answered == "demo" ? "Demo iPhone" : "Demo iPhone 3")
            << row.what;
        EXPECT_EQ(server.get("/api/state").json()["device"]["udid"], row.answered) << row.what;
        EXPECT_EQ(udids_in_use(server), row.in_use) << row.what;
    }
}

// A phone that stops answering, or is pulled out mid-route, holds up none of
// the others; the pulled one is shown lost on its own and comes back.
TEST(PhoneSessions, APhoneThatHangsOrGoesHoldsUpNoOther) {
    auto phones = three_phones();
    TestServer server(false, {}, phones);
    connect_all(server);
    for (const char* udid : {"A", "C"})
        ASSERT_EQ(server
                      .post("/api/route",
                            std::string("{") + ROUTE_FROM_PARIS + R"(,"udid":")" + udid + "\"}")
                      .status,
                  200);

    phones->hang_sets("B", true);
    auto hung = std::async(std::launch::async, [&] {
        return server.post("/api/teleport", R"({"lat":1,"lon":2,"udid":"B"})").status;
    });
    const std::size_t a_before = phones->record("A").fixes.size();
    EXPECT_TRUE(eventually([&] { return phones->record("A").fixes.size() >= a_before + 2; }))
        << "A's route goes on while B does not answer";
    EXPECT_EQ(hung.wait_for(std::chrono::seconds(0)), std::future_status::timeout);
    phones->hang_sets("B", false);
    EXPECT_EQ(hung.get(), 200u);

    phones->plug("C", false);
    ASSERT_TRUE(eventually([&] {
        const auto c = session_of(server, "C");
        return !c.is_null() && c["device"]["status"] == "error";
    }));
    EXPECT_EQ(session_of(server, "C")["device"]["reconnecting"], true);
    const auto c_last = phones->record("C").fixes.back();
    const std::size_t a_lost = phones->record("A").fixes.size();
    EXPECT_TRUE(eventually([&] { return phones->record("A").fixes.size() >= a_lost + 1; }))
        << "A goes on without C";
    EXPECT_EQ(session_of(server, "A")["device"]["status"], "connected");

    phones->plug("C", true);
    ASSERT_TRUE(
        eventually([&] { return session_of(server, "C")["device"]["status"] == "connected"; }));
    EXPECT_EQ(phones->record("C").fixes.back(), c_last) << "resumed where it was";
    EXPECT_EQ(udids_in_use(server), (std::vector<std::string>{"A", "B", "C"}));
}

TEST(PhoneSessions, ConnectsOfDifferentPhonesDoNotWaitForEachOther) {
    auto phones = three_phones();
    TestServer server(false, {}, phones);
    phones->hang_opening("A", true);
    auto slow = std::async(std::launch::async,
                           [&] { return server.post("/api/connect", R"({"udid":"A"})").status; });
    ASSERT_TRUE(eventually([&] {
        return server.get("/api/state").json()["device"]["status"] == "mounting developer image";
    }));
    EXPECT_EQ(server.post("/api/connect", R"({"udid":"B"})").status, 200) << "B while A opens";
    EXPECT_EQ(slow.wait_for(std::chrono::seconds(0)), std::future_status::timeout);
    phones->hang_opening("A", false);
    EXPECT_EQ(slow.get(), 200u);
    EXPECT_EQ(udids_in_use(server).size(), 2u);
    EXPECT_EQ(phones->record("A").opened, 1);
    EXPECT_EQ(phones->record("B").opened, 1);
}

TEST(PhoneSessions, RestoreWithoutAPhoneNamedRestoresEveryOneAndClosingClearsAll) {
    auto phones = three_phones();
    {
        TestServer server(false, {}, phones);
        connect_all(server);
        for (const char* udid : {"A", "B", "C"})
            ASSERT_EQ(server
                          .post("/api/teleport",
                                std::string(R"({"lat":1,"lon":2,"udid":")") + udid + "\"}")
                          .status,
                      200);
        ASSERT_EQ(server.post("/api/restore").status, 200);
        for (const char* udid : {"A", "B", "C"}) {
            EXPECT_EQ(phones->record(udid).clears, 1) << udid;
            EXPECT_EQ(session_of(server, udid)["mover"]["mode"], "idle") << udid;
        }
        ASSERT_EQ(server.post("/api/restore", R"({"udid":"B"})").status, 200);
        EXPECT_EQ(phones->record("A").clears, 1);
        EXPECT_EQ(phones->record("B").clears, 2) << "only the phone named";
    }
    // The server stopped in order: every phone was given its real position.
    EXPECT_EQ(phones->record("A").clears, 2);
    EXPECT_EQ(phones->record("B").clears, 3);
    EXPECT_EQ(phones->record("C").clears, 2);
}

TEST(PhoneSessions, AFollowerGetsTheLeadersPlacesWithItsOwnJitter) {
    auto phones = three_phones();
    TestServer server(false, {}, phones);
    connect_all(server);
    ASSERT_EQ(server.post("/api/follow", R"({"udid":"B","leader":"A"})").status, 200);
    EXPECT_EQ(session_of(server, "B")["following"], "A");

    ASSERT_EQ(server.post("/api/teleport", R"({"lat":10,"lon":20,"udid":"A"})").status, 200);
    ASSERT_TRUE(eventually([&] { return !phones->record("B").fixes.empty(); }));
    const auto b = phones->record("B").fixes.back();
    EXPECT_LT(wandrel::motion::haversine({b[0], b[1]}, {10, 20}), 12.0);
    EXPECT_TRUE(phones->record("C").fixes.empty()) << "C follows nobody";

    // A route of the leader is followed tick by tick.
    ASSERT_EQ(
        server.post("/api/route", std::string("{") + ROUTE_FROM_PARIS + R"(,"udid":"A"})").status,
        200);
    const std::size_t followed = phones->record("B").fixes.size();
    EXPECT_TRUE(eventually([&] { return phones->record("B").fixes.size() >= followed + 2; }));

    struct Refused {
        std::string body, error;
    };
    const Refused refusals[] = {
        {R"({"udid":"A","leader":"C"})",
         "Other phones follow this one: it can't follow another itself."},
        {R"({"udid":"C","leader":"B"})",
         "That phone follows another one: follow the one it follows instead."},
        {R"({"udid":"C","leader":"C"})", "A phone can't follow itself."},
    };
    for (const Refused& r : refusals) {
        const Reply reply = server.post("/api/follow", r.body);
        EXPECT_EQ(reply.status, 400) << r.body;
        EXPECT_EQ(reply.json()["error"], r.error) << r.body;
    }

    ASSERT_EQ(server.post("/api/stop", R"({"udid":"A"})").status, 200);
    ASSERT_EQ(server.post("/api/follow", R"({"udid":"B","leader":null})").status, 200);
    EXPECT_TRUE(session_of(server, "B")["following"].is_null());
    const std::size_t before = phones->record("B").fixes.size();
    ASSERT_EQ(server.post("/api/teleport", R"({"lat":30,"lon":40,"udid":"A"})").status, 200);
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    EXPECT_EQ(phones->record("B").fixes.size(), before) << "no longer following";
}

// The three phones in use on a loop of the test's own, with ticks a few
// milliseconds long, so that a way of hundreds of metres plays at once.
struct PhonesOnALoop {
    PhonesOnALoop() {
        for (const char* udid : {"A", "B", "C"})
            wandrel::testing::run_to_completion(io, phones.connect(udid));
    }
    ~PhonesOnALoop() { wandrel::testing::run_to_completion(io, phones.disconnect_all()); }

    wandrel::motion::Mover& mover(const std::string& udid) { return phones.slot_for(udid).mover; }
    Coord at(const std::string& udid) { return *mover(udid).position(); }
    void teleport(const std::string& udid, Coord to) {
        wandrel::testing::run_to_completion(io, mover(udid).teleport(to.lat, to.lon));
    }
    bool run_until(const std::function<bool()>& done) {
        const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(10);
        io.restart();
        while (!done() && std::chrono::steady_clock::now() < end)
            io.run_one_for(std::chrono::milliseconds(5));
        return done();
    }
    bool within(const std::string& udid, Coord to, double metres) {
        const auto& p = mover(udid).position();
        return p && haversine(*p, to) <= metres;
    }

    boost::asio::io_context io;
    std::shared_ptr<FakePhones> library = three_phones();
    wandrel::server::PhoneSessions phones{io.get_executor(),
                                          library,
                                          false,
                                          {.changed = [] {}, .touched = [] {}},
                                          {.tick_sleep = std::chrono::milliseconds(2)}};
};

constexpr Coord PARIS{48.85, 2.35};

TEST(PhoneSessions, AFollowerStandsAFewMetresBesideItsLeaderOfItsOwnWhateverTheJitter) {
    PhonesOnALoop loop;
    loop.teleport("A", PARIS);
    loop.teleport("B", {48.8501, 2.3501});
    loop.teleport("C", {48.8499, 2.3499});
    for (const char* udid : {"B", "C"}) {
        loop.mover(udid).set_realism(wandrel::motion::MAX_REALISM);
        loop.phones.follow(udid, "A");
    }
    std::optional<double> distance, bearing;
    // Each place of the leader, walked to or jumped to far away, is stood
    // beside the same way.
    for (const Coord leader : {PARIS, Coord{48.8502, 2.3504}, Coord{-33.86, 151.21}}) {
        loop.teleport("A", leader);
        ASSERT_TRUE(loop.run_until([&] {
            return loop.within("B", leader, 12) && loop.within("C", leader, 12);
        })) << leader.lat;
        const Coord b = loop.at("B");
        const double apart = haversine(leader, b);
        EXPECT_GE(apart, wandrel::motion::MAX_REALISM + 1.0) << "farther than the jitter reaches";
        EXPECT_LE(apart, 10.0) << "a few metres";
        if (distance) {
            EXPECT_NEAR(apart, *distance, 0.01) << "the same offset at every place";
            EXPECT_NEAR(wandrel::motion::bearing(leader, b), *bearing, 0.01);
        }
        distance = apart;
        bearing = wandrel::motion::bearing(leader, b);
        EXPECT_GT(haversine(b, loop.at("C")), 1.0) << "each follower has an offset of its own";
        // What the phone got is its own place with the jitter, never the leader's.
        const auto fix = loop.library->record("B").fixes.back();
        EXPECT_LE(haversine({fix[0], fix[1]}, b), wandrel::motion::MAX_REALISM + 0.01);
        EXPECT_GT(haversine({fix[0], fix[1]}, leader), 0.5);
    }
}

TEST(PhoneSessions, AFollowerFarFromItsLeaderTravelsThereAtTheLeadersSpeedUnlessToldToJump) {
    PhonesOnALoop loop;
    loop.teleport("A", PARIS);
    loop.mover("A").set_speed(100);
    const Coord away{48.85, 2.36};  // 730 m east
    loop.teleport("B", away);
    const std::size_t before = loop.library->record("B").fixes.size();
    loop.phones.follow("B", "A");
    ASSERT_TRUE(loop.run_until(
        [&] { return loop.mover("B").mode() == wandrel::motion::Mover::Mode::route; }));
    ASSERT_TRUE(loop.run_until([&] {
        return loop.mover("B").mode() == wandrel::motion::Mover::Mode::teleport &&
               loop.within("B", PARIS, 11);
    }));
    EXPECT_EQ(loop.phones.slot_for("B").following, "A");
    const auto fixes = loop.library->record("B").fixes;
    ASSERT_GT(fixes.size(), before + 5) << "the way there was walked tick by tick";
    for (std::size_t i = before + 1; i < fixes.size(); ++i)
        EXPECT_LT(haversine({fixes[i - 1][0], fixes[i - 1][1]}, {fixes[i][0], fixes[i][1]}),
                  100 * 1.1 + 3)
            << "no jump at fix " << i;
    // Come to its leader, it goes where the leader goes, a jump included.
    loop.teleport("A", {48.95, 2.35});
    ASSERT_TRUE(loop.run_until([&] { return loop.within("B", {48.95, 2.35}, 11); }));
    EXPECT_EQ(loop.mover("B").mode(), wandrel::motion::Mover::Mode::teleport);

    // Told to jump, another is beside the leader at once.
    loop.teleport("C", away);
    loop.phones.follow("C", "A", true);
    ASSERT_TRUE(loop.run_until([&] { return loop.within("C", {48.95, 2.35}, 11); }));
    EXPECT_EQ(loop.mover("C").mode(), wandrel::motion::Mover::Mode::teleport);
}

TEST(PhoneSessions, AFollowerStoppedOrLetGoOnItsWayStaysWhereItGot) {
    PhonesOnALoop loop;
    loop.teleport("A", PARIS);
    // Slow enough that the way is still under way when it is ended.
    loop.mover("A").set_speed(1.4);
    const Coord away{48.85, 2.36};
    struct Case {
        const char* what;
        std::function<void()> end;
    };
    const Case cases[] = {
        {"stopped", [&] { wandrel::testing::run_to_completion(loop.io, loop.mover("B").stop()); }},
        {"let go", [&] { loop.phones.follow("B", std::nullopt); }},
    };
    for (const Case& c : cases) {
        loop.teleport("B", away);
        loop.phones.follow("B", "A");
        ASSERT_TRUE(loop.run_until([&] {
            return loop.mover("B").mode() == wandrel::motion::Mover::Mode::route &&
                   !loop.within("B", away, 0.5);
        })) << c.what;
        c.end();
        ASSERT_TRUE(loop.run_until([&] {
            return loop.mover("B").mode() != wandrel::motion::Mover::Mode::route;
        })) << c.what;
        EXPECT_FALSE(loop.phones.slot_for("B").following) << c.what;
        EXPECT_TRUE(loop.within("B", away, 50)) << c.what << ": no jump to the leader";
        loop.teleport("A", {48.8501, 2.3501});
        // Whatever was made ready to run by the move has run.
        loop.io.restart();
        loop.io.poll();
        EXPECT_TRUE(loop.within("B", away, 50))
            << c.what << ": the leader's move is no longer followed";
    }
}

TEST(PhoneSessions, AFollowerLetGoWhileItsWayIsBeingSetOutDoesNotTakeIt) {
    PhonesOnALoop loop;
    loop.teleport("A", PARIS);
    const Coord away{48.85, 2.36};
    loop.teleport("B", away);
    // The way's first fix hangs on the phone while B is let go.
    loop.library->hang_sets("B", true);
    loop.phones.follow("B", "A");
    ASSERT_TRUE(loop.run_until(
        [&] { return loop.mover("B").mode() == wandrel::motion::Mover::Mode::route; }));
    loop.phones.follow("B", std::nullopt);
    loop.library->hang_sets("B", false);
    ASSERT_TRUE(loop.run_until(
        [&] { return loop.mover("B").mode() == wandrel::motion::Mover::Mode::teleport; }));
    EXPECT_TRUE(loop.within("B", away, 10)) << "the way was not walked";
}

}  // namespace
