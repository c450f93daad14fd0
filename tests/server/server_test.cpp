/*
 * Runs a real server in each test and talks to it over HTTP and WebSocket, checking answers, the
 * state document and the messages sent to live clients. TestServer starts it in demo mode, in real
 * mode, or with a library such as ReadyPhones that lets the test control the phone. Many tests
 * walk through a table of requests on one server, so the state a row leaves is where the next one
 * starts. Tests that count messages first read the state a new WsClient is sent, then drain after
 * every call, so that each count belongs to one call.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <cerrno>
#include <cstdint>
#include <cstring>
#include <fstream>
#include <mutex>
#include <optional>
#include <thread>

#include <boost/asio.hpp>
#include <nlohmann/json.hpp>

#include "backend/device/bridge.hpp"
#include "backend/device/demo_library.hpp"
#include "backend/device/library.hpp"
#include "backend/motion/route_plan.hpp"
#include "backend/platform/socket_timeout.hpp"
#include "backend/server/shared/records.hpp"
#include "test_client.hpp"
#include "tests/server/ready_phones.hpp"

namespace {

namespace fs = std::filesystem;
using nlohmann::ordered_json;
using wandrel::testing::keys_of;
using wandrel::testing::read_file;
using wandrel::testing::ReadyPhones;
using wandrel::testing::Reply;
using wandrel::testing::TestServer;
using wandrel::testing::WsClient;

constexpr const char* USBMUXD_TEXT = wandrel::device::USBMUXD_UNREACHABLE;

TEST(ServerState, DocumentHasItsMembersInOrder) {
    // Both modes must give the same members in the same order; just the values differ.
    for (bool demo : {true, false}) {
        TestServer server(demo);
        // Parsed as ordered_json because the plain json type sorts its keys, which would hide a
        // change of order.
        const ordered_json state = server.get("/api/state").json();
        EXPECT_EQ(keys_of(state),
                  (std::vector<std::string>{"demo", "device", "mover", "presets", "storage",
                                            "download", "sessions", "ts"}));
        // The demo's phone is in use from the start; a real one only once
        // connected.
        EXPECT_EQ(state["sessions"].size(), demo ? 1u : 0u);
        EXPECT_EQ(state["demo"], demo);
        // Compared as text, so the order of members and the difference between null and an empty
        // list are checked too: the demo shows phones as [], while a real server that has listed
        // none yet shows null.
        EXPECT_EQ(state["device"].dump(),
                  demo ? R"({"status":"connected","error":null,"udid":"demo","ios":"demo",)"
                         R"("progress":null,"reconnecting":false,"notice":null,"phones":[]})"
                       : R"({"status":"idle","error":null,"udid":null,"ios":null,)"
                         R"("progress":null,"reconnecting":false,"notice":null,"phones":null})");
        EXPECT_TRUE(state["download"].is_null());
        EXPECT_EQ(state["storage"].dump(),
                  R"({"write_error":null,"set_aside":null,"set_aside_parts":[]})");
        EXPECT_EQ(state["presets"].dump(),
                  R"({"walk":1.4,"jog":2.8,"cycle":5.5,"drive":13.0,"fast":25.0})");
        EXPECT_EQ(state["mover"]["mode"], "idle");
        EXPECT_TRUE(state["ts"].is_number_float());
    }
}

// A library of three phones has demo, demo-2 and demo-3. The first is in use from the start, and
// the phones list holds the other two.
TEST(ServerState, DemoOfSeveralPhonesStartsWithItsOwnConnectedAndTheOthersPluggedIn) {
    TestServer server(true, {}, wandrel::device::make_demo_library(3));
    const ordered_json state = server.get("/api/state").json();
    EXPECT_EQ(state["device"]["udid"], "demo");
    // An assertion, because the next line reads the first session.
    ASSERT_EQ(state["sessions"].size(), 1u);
    EXPECT_EQ(state["sessions"][0]["name"], "Demo iPhone");
    std::vector<std::string> plugged;
    for (const auto& phone : state["device"]["phones"])
        plugged.push_back(phone["udid"]);
    EXPECT_EQ(plugged, (std::vector<std::string>{"demo-2", "demo-3"}));
}

// Each row runs after the ones above it on one demo server; the count is
// the state messages the call causes.
TEST(ServerEndpoints, DemoAnswersAndBroadcasts) {
    TestServer server(true);
    WsClient ws(server.port());
    // This first message must be taken off before the table starts, or the first row would count
    // one message too many.
    ASSERT_TRUE(ws.read()) << "a new client gets the state at once";
    struct Row {
        std::string method, path, body;
        unsigned status;
        std::string answer;  // empty: not compared
        std::size_t messages;
    };
    // The order matters. The joystick is refused while there is no position, then accepted once
    // the teleport has set one; the stop, restore and disconnect at the end act on what the
    // earlier rows started.
    const Row rows[] = {
        {"GET", "/api/devices", "", 200,
         R"([{"udid":"demo","name":"Demo iPhone","ios":"demo","model":"","connection":"USB"}])", 0},
        {"POST", "/api/connect", "", 200,
         R"({"ok":true,"device":{"udid":"demo","name":"Demo iPhone","ios":"demo"}})", 1},
        {"POST", "/api/joystick", R"({"speed":2})", 400,
         R"({"ok":false,"error":"Teleport somewhere first, then use the joystick."})", 0},
        {"POST", "/api/teleport", R"({"lat":10.5,"lon":20.25})", 200, R"({"ok":true})", 2},
        {"POST", "/api/joystick", R"({"speed":2})", 200, R"({"ok":true})", 2},
        {"POST", "/api/steer", R"({"heading":-90,"active":false})", 200, R"({"ok":true})", 0},
        {"POST", "/api/speed", R"({"speed":0.1})", 200, R"({"ok":true})", 1},
        {"POST", "/api/pause", R"({"paused":true})", 200, R"({"ok":true})", 1},
        {"POST", "/api/stop", "", 200, R"({"ok":true})", 1},
        {"POST", "/api/realism", R"({"realism":2.5})", 200, R"({"ok":true})", 1},
        {"POST", "/api/restore", "", 200, R"({"ok":true})", 2},
        // The stop's: forgetting a place already forgotten changes nothing.
        {"POST", "/api/disconnect", "", 200, R"({"ok":true})", 1},
    };
    for (const Row& row : rows) {
        const Reply reply = server.request(row.method, row.path, row.body);
        EXPECT_EQ(reply.status, row.status) << row.path;
        if (!row.answer.empty()) {
            EXPECT_EQ(reply.body, row.answer) << row.path;
        }
        const auto messages = ws.drain();
        EXPECT_EQ(messages.size(), row.messages)
            << row.method << " " << row.path << " " << row.body;
        // The row asks for 0.1, which is below the slowest speed, so the state must show it raised
        // to 0.2.
        if (row.path == "/api/speed") {
            EXPECT_EQ(messages.back()["state"]["mover"]["speed"], 0.2);
        }
        // Two messages are expected: the first still shows the mode the teleport left, the second
        // the joystick.
        if (row.path == "/api/joystick" && row.status == 200) {
            EXPECT_EQ(messages[0]["state"]["mover"]["mode"], "teleport");
            EXPECT_EQ(messages[1]["state"]["mover"]["mode"], "joystick")
                << "the pad must show without waiting for a tick";
        }
        // The first message goes out before any position is held, the second once the phone has
        // been given it.
        if (row.path == "/api/teleport") {
            EXPECT_TRUE(messages[0]["state"]["mover"]["position"].is_null());
            EXPECT_EQ(messages[1]["state"]["mover"]["position"].dump(), "[10.5,20.25]");
        }
        // Both calls must leave the Mover idle and without a position, which the last message has
        // to show.
        if (row.path == "/api/restore" || row.path == "/api/disconnect") {
            EXPECT_EQ(messages.back()["state"]["mover"]["mode"], "idle");
            EXPECT_TRUE(messages.back()["state"]["mover"]["position"].is_null());
        }
    }
    // The steer above reduced -90 to 270 before the drain's own steer.
    EXPECT_EQ(server.get("/api/store").json()["history"][0]["label"], "10.50000, 20.25000");
}

// Follows a real-mode server that can't reach any phone through listing, connecting, teleporting,
// restoring and disconnecting. Each call but the last fails, and the test checks what every
// failure leaves behind.
TEST(ServerEndpoints, RealModeWithoutPhone) {
    TestServer server(false);
    WsClient ws(server.port());
    ws.read();
    Reply devices = server.get("/api/devices");
    EXPECT_EQ(devices.status, 400);
    // The listing gives the bare text, whereas the connect below puts "RuntimeError: " before the
    // same text, both in its answer and in the state.
    EXPECT_EQ(devices.json()["error"], USBMUXD_TEXT);

    Reply connect = server.post("/api/connect", R"({"udid":"nope"})");
    EXPECT_EQ(connect.status, 400);
    EXPECT_EQ(connect.body,
              ordered_json({{"ok", false}, {"error", std::string("RuntimeError: ") + USBMUXD_TEXT}})
                  .dump());
    // The first of the two messages lets the interface show the attempt while it is still running.
    auto messages = ws.drain();
    ASSERT_EQ(messages.size(), 2u) << "one as the attempt starts, one as it fails";
    EXPECT_EQ(messages[0]["state"]["device"]["status"], "connecting");
    EXPECT_EQ(messages[1]["state"]["device"]["status"], "error");
    EXPECT_EQ(messages[1]["state"]["device"]["error"],
              std::string("RuntimeError: ") + USBMUXD_TEXT);

    // The refused teleport adds nothing to the history, yet the Mover keeps the position asked
    // for, as the check after the restore shows.
    Reply teleport = server.post("/api/teleport", R"({"lat":1,"lon":2})");
    EXPECT_EQ(teleport.status, 400);
    EXPECT_EQ(teleport.json()["error"], "Not connected to a phone.");
    EXPECT_TRUE(server.get("/api/store").json()["history"].empty());
    // Throws away the teleport's messages so that the next drain holds the restore's alone.
    ws.drain();

    Reply restore = server.post("/api/restore");
    EXPECT_EQ(restore.json()["error"], "Not connected to a phone.");
    messages = ws.drain();
    ASSERT_EQ(messages.size(), 1u) << "only the stop's";
    // The whole numbers 1 and 2 of the request come back as 1.0 and 2.0, because positions are
    // kept as floating point.
    EXPECT_EQ(messages[0]["state"]["mover"]["position"].dump(), "[1.0,2.0]")
        << "the Mover keeps its position";

    EXPECT_EQ(server.post("/api/disconnect").body, R"({"ok":true})");
    EXPECT_EQ(server.get("/api/state").json()["mover"]["mode"], "idle");
}

// Each failed action leaves the state the server then holds, and
// GET /api/state shows exactly that, whether live clients were sent it or
// not; a step that changes nothing sends nothing, and every document carries
// the moment it was sent.
TEST(ServerState, ShowsWhatFailedActionsLeftWithOrWithoutLiveClients) {
    // What the server must hold after the call. position is the JSON text of the member, so "null"
    // stands for no position; messages is compared only when a client is live.
    struct Row {
        std::string path, body;
        unsigned status;
        std::string device_status, mode, position;
        std::size_t messages;
    };
    // Each row builds on the one before. The refused teleport leaves the mode and position it
    // asked for, the restore keeps them, and the refused route leaves route mode at its first
    // point, [1.0,2.0]. The stop then turns the mode back to teleport at that same place, and the
    // last disconnect clears it.
    const Row rows[] = {
        {"/api/connect", "", 400, "error", "idle", "null", 2},
        {"/api/disconnect", "", 200, "idle", "idle", "null", 2},
        {"/api/teleport", R"({"lat":10,"lon":20})", 400, "idle", "teleport", "[10.0,20.0]", 2},
        {"/api/restore", "", 400, "idle", "teleport", "[10.0,20.0]", 1},
        {"/api/route", R"({"points":[{"lat":1,"lon":2},{"lat":1,"lon":2.001}],"speed":2})", 400,
         "idle", "route", "[1.0,2.0]", 2},
        {"/api/stop", "", 200, "idle", "teleport", "[1.0,2.0]", 1},
        {"/api/disconnect", "", 200, "idle", "idle", "null", 2},
    };
    // The same table runs with and without a listener, each time on a fresh server, so a state
    // that was brought up to date only when somebody was being sent it would show up here.
    for (const bool live : {false, true}) {
        SCOPED_TRACE(live ? "a live client" : "no live client");
        TestServer server(false);
        // Left empty in the run without a client, where the message checks are skipped.
        std::optional<WsClient> ws;
        if (live) {
            ws.emplace(server.port());
            ASSERT_TRUE(ws->read());
        }
        double last_ts = 0;
        for (const Row& row : rows) {
            const Reply reply = server.post(row.path, row.body);
            EXPECT_EQ(reply.status, row.status) << row.path << ": " << reply.body;
            const ordered_json state = server.get("/api/state").json();
            EXPECT_EQ(state["device"]["status"], row.device_status) << row.path;
            EXPECT_EQ(state["mover"]["mode"], row.mode) << row.path;
            EXPECT_EQ(state["mover"]["position"].dump(), row.position) << row.path;
            // Strictly later on every read, even after a call that changed little: the time
            // belongs to the reading and not to the last change.
            EXPECT_GT(state["ts"].get<double>(), last_ts) << row.path;
            last_ts = state["ts"].get<double>();
            if (!ws)
                continue;
            const auto messages = ws->drain();
            EXPECT_EQ(messages.size(), row.messages) << row.path << " " << row.body;
            // The live client is left with the same state a reader of the API gets.
            if (!messages.empty()) {
                // The time is removed from both copies, since the message and the GET were sent at
                // different moments and would never be equal otherwise.
                ordered_json last = messages.back()["state"], read = state;
                last.erase("ts");
                read.erase("ts");
                EXPECT_EQ(last, read) << row.path;
            }
            // Compares each message with its neighbour, again without the time. A broadcast that
            // repeats the state before it fails here even if the count happens to be right.
            for (std::size_t i = 1; i < messages.size(); ++i) {
                ordered_json a = messages[i - 1], b = messages[i];
                a["state"].erase("ts");
                b["state"].erase("ts");
                EXPECT_NE(a, b) << row.path << ": the same state sent twice in a row";
            }
        }
    }
}

TEST(ServerState, EachDocumentCarriesTheMomentItIsSent) {
    TestServer server(true);
    WsClient ws(server.port());
    // Seconds since the epoch as a double, the unit the ts member is given in.
    const auto wall_clock = [] {
        return std::chrono::duration<double>(std::chrono::system_clock::now().time_since_epoch())
            .count();
    };
    const double first = server.get("/api/state").json()["ts"];
    std::this_thread::sleep_for(std::chrono::milliseconds(60));
    const double second = server.get("/api/state").json()["ts"];
    // The pause is 60 ms and the check asks for 50 ms, which leaves some room for rounding and
    // clock adjustment.
    EXPECT_GE(second - first, 0.05);
    // Shows that ts is the time of day and not a count from the server's start; 5 s leaves room
    // for a slow machine.
    EXPECT_NEAR(second, wall_clock(), 5.0);
    ASSERT_TRUE(ws.read());
    std::this_thread::sleep_for(std::chrono::milliseconds(60));
    // A ping is answered with the state although nothing has changed, so the answer shows whether
    // its time is fresh or left over from an earlier document.
    ws.send(R"({"type":"ping"})");
    const auto answer = ws.read();
    ASSERT_TRUE(answer);
    EXPECT_GE((*answer)["state"]["ts"].get<double>() - second, 0.05)
        << "a message sent later carries the later moment";
}

// ReadyPhones finishes each step without waiting, so the statuses follow one another at once. All
// five must still arrive, in order; a server that sent just the latest state would skip some of
// them.
TEST(ServerEndpoints, EveryStatusOfAConnectReachesTheClients) {
    TestServer server(false, {}, std::make_shared<ReadyPhones>());
    WsClient ws(server.port());
    ws.read();
    const Reply connect = server.post("/api/connect", R"({"udid":"PHONE-1"})");
    EXPECT_EQ(connect.status, 200) << connect.body;
    std::vector<std::string> statuses;
    for (const auto& message : ws.drain())
        statuses.push_back(message["state"]["device"]["status"]);
    EXPECT_EQ(statuses,
              (std::vector<std::string>{"connecting", "mounting developer image", "opening tunnel",
                                        "starting location service", "connected"}));
    EXPECT_EQ(server.get("/api/state").json()["device"]["udid"], "PHONE-1");
}

TEST(ServerEndpoints, TheUploadsProgressAndTheLivePhoneListReachTheClients) {
    auto phones = std::make_shared<ReadyPhones>();
    // Set before the connect, because the value is copied when the phone is opened.
    phones->upload = 4000;
    TestServer server(false, {}, phones);
    WsClient ws(server.port());
    ws.read();
    EXPECT_EQ(server.post("/api/connect").status, 200);
    std::vector<std::string> seen;
    for (const auto& message : ws.drain()) {
        const auto& device = message["state"]["device"];
        std::string line = device["status"];
        // A message with progress becomes a line such as "mounting developer image 1000/4000";
        // without progress the line is the status alone.
        if (!device["progress"].is_null())
            line +=
                " " + device["progress"]["done"].dump() + "/" + device["progress"]["total"].dump();
        // Messages that repeat the line before are folded into one, so a broadcast caused by some
        // other change in the state does not break the comparison. A line that came back later
        // would still be seen.
        if (seen.empty() || seen.back() != line)
            seen.push_back(line);
    }
    // The status first appears without progress, then with the five steps from 0 to 4000, and the
    // next status carries none.
    EXPECT_EQ(seen, (std::vector<std::string>{
                        "connecting", "mounting developer image", "mounting developer image 0/4000",
                        "mounting developer image 1000/4000", "mounting developer image 2000/4000",
                        "mounting developer image 3000/4000", "mounting developer image 4000/4000",
                        "opening tunnel", "starting location service", "connected"}));
    const auto state = server.get("/api/state").json();
    EXPECT_EQ(
        state["device"]["phones"].dump(),
        R"([{"udid":"PHONE-1","name":"Test iPhone","ios":"17.5","model":"","connection":"USB"}])");
    // The progress must be gone once the connect is done, or the interface would go on showing an
    // upload.
    EXPECT_TRUE(state["device"]["progress"].is_null());
}

// Pulled out mid-route, the phone shows as lost in the very next message;
// plugged back in, it is reconnected and given the last position it had.
TEST(ServerEndpoints, APhoneLostMidRouteIsShownAtOnceAndResumedWhenItReturns) {
    auto phones = std::make_shared<ReadyPhones>();
    TestServer server(false, {}, phones);
    WsClient ws(server.port());
    ws.read();
    ASSERT_EQ(server.post("/api/connect").status, 200);
    ASSERT_EQ(
        server
            .post("/api/route",
                  R"({"points":[{"lat":48.85,"lon":2.35},{"lat":48.86,"lon":2.36}],"speed":1.4})")
            .status,
        200);
    ws.drain();
    // The route must have sent at least one position before the phone is pulled, or there would be
    // nothing to resume.
    const auto before = phones->fixes();
    ASSERT_FALSE(before.empty());

    phones->plug(false);
    std::optional<ordered_json> lost;
    // Messages from the route may still arrive before the loss is shown, so up to ten are read and
    // the first with status error is kept.
    for (int i = 0; i < 10 && !lost; ++i)
        if (auto message = ws.read(); message && message->value("type", "") == "state" &&
                                      (*message)["state"]["device"]["status"] == "error")
            lost = message;
    ASSERT_TRUE(lost);
    const auto& device = (*lost)["state"]["device"];
    EXPECT_EQ(device["error"], "Lost the phone connection: the iPhone was unplugged or restarted.");
    EXPECT_EQ(device["reconnecting"], true);
    // The unplugged phone must leave the list of phones too, not just change the status.
    EXPECT_EQ(device["phones"].dump(), "[]");
    // Taken after the loss was seen, so it holds the last position the old session was given,
    // together with that session's number.
    const auto last = phones->fixes().back();

    phones->plug(true);
    std::optional<ordered_json> back;
    // Waits for the notice and not for the status, because the notice tells that the position was
    // sent again as well. Up to twenty messages are read, as reconnecting passes through several
    // states.
    for (int i = 0; i < 20 && !back; ++i)
        if (auto message = ws.read(); message && message->value("type", "") == "state" &&
                                      !(*message)["state"]["device"]["notice"].is_null())
            back = message;
    ASSERT_TRUE(back);
    EXPECT_EQ((*back)["state"]["device"]["status"], "connected");
    EXPECT_EQ((*back)["state"]["device"]["notice"],
              "Reconnected to the phone and sent its last position again.");
    bool resent = false;
    // Looks for the same position under a higher session number. If the lost session was 1, the
    // pair must turn up under 2 or later. The doubles can be compared exactly, since the value is
    // sent again and not worked out anew.
    for (const auto& [session, fix] : phones->fixes())
        resent = resent || (session > last.first && fix == last.second);
    EXPECT_TRUE(resent) << "the new session starts where the phone was";
}

TEST(ServerEndpoints, SetupReportAndTheDeveloperModeAction) {
    auto phones = std::make_shared<ReadyPhones>();
    TestServer server(false, {}, phones);
    const Reply setup = server.get("/api/setup");
    ASSERT_EQ(setup.status, 200) << setup.body;
    const auto report = setup.json();
    // Not ready, as ReadyPhones reports Developer Mode off.
    EXPECT_EQ(report["ready"], false);
    EXPECT_EQ(report["phone"]["udid"], "PHONE-1");
    std::vector<std::string> ids;
    for (const auto& step : report["steps"])
        ids.push_back(step["id"]);
    // The order is part of what is checked, and the lines below rely on it: index 4 is
    // developer_mode and index 1 is phone.
    EXPECT_EQ(ids, (std::vector<std::string>{"usbmuxd", "phone", "trust", "ios", "developer_mode",
                                             "disk_image", "signing"}));
    // The whole step is compared as text, because the interface shows its wording and uses the id
    // of its action to offer the button.
    EXPECT_EQ(report["steps"][4].dump(),
              R"({"id":"developer_mode","title":"Developer Mode on","state":"to do",)"
              R"("detail":"Developer Mode is off. On a phone never used for development its )"
              R"(switch is hidden.","fix":"Press Show Developer Mode in Settings, then on the )"
              R"(phone: Settings → Privacy & Security → Developer Mode, turn it on, restart, )"
              R"(unlock and tap Turn On.","action":{"id":"reveal_developer_mode",)"
              R"("label":"Show Developer Mode in Settings"}})");
    // Asking for a phone that is not plugged in leaves the phone step to do, even though another
    // phone is there.
    EXPECT_EQ(server.get("/api/setup?udid=OTHER").json()["steps"][1]["state"], "to do");

    const Reply reveal = server.post("/api/setup/developer-mode", "{}");
    EXPECT_EQ(reveal.status, 200) << reveal.body;
    EXPECT_NE(reveal.json()["message"].get<std::string>().find("Privacy & Security"),
              std::string::npos);
    // The journal proves that the request reached the phone; the answer alone would not.
    EXPECT_TRUE(phones->journal->revealed);

    // The demo has no phone to prepare, so it is ready with no steps, and an action on a real
    // phone is refused with 400.
    TestServer demo(true);
    EXPECT_EQ(demo.get("/api/setup").body, R"({"ready":true,"demo":true,"phone":null,"steps":[]})");
    EXPECT_EQ(demo.post("/api/setup/disk-image").status, 400);
}

// Failures nobody planned for are the server's own: status 500, logged, and
// not dressed up as advice for the user.
TEST(ServerEndpoints, AnUnexpectedFailureIsAnInternalError) {
    auto phones = std::make_shared<ReadyPhones>();
    TestServer server(false, {}, phones);
    ASSERT_EQ(server.post("/api/connect").status, 200);
    // Switched on after the connect, so that connecting succeeds and the teleport is the call that
    // fails.
    phones->journal->set_breaks = true;  // a fault of ours, not of the phone
    const Reply teleport = server.post("/api/teleport", R"({"lat":1,"lon":2})");
    EXPECT_EQ(teleport.status, 500);
    // The text of the exception, "a broken invariant", must not reach the client.
    EXPECT_EQ(teleport.body, R"({"detail":"Internal Server Error"})");
}

TEST(ServerValidation, RefusesRequestsThatDoNotFitTheirRecord) {
    TestServer server(true);
    struct Row {
        std::string method, path, body;
        unsigned status;
    };
    // Values must have the right JSON type: the string "1" and true are not taken as numbers, and
    // 1e999 is too large for a double. An unknown path gives 404, a known one with the wrong
    // method 405. The last two rows are accepted: an extra member is ignored, and null serves as a
    // connect without settings.
    const Row rows[] = {
        {"POST", "/api/teleport", "", 422},
        {"POST", "/api/teleport", "nope", 422},
        {"POST", "/api/teleport", "[1,2]", 422},
        {"POST", "/api/teleport", R"({"lat":1})", 422},
        {"POST", "/api/teleport", R"({"lat":"1","lon":2})", 422},
        {"POST", "/api/teleport", R"({"lat":true,"lon":2})", 422},
        {"POST", "/api/teleport", R"({"lat":1e999,"lon":2})", 422},
        {"POST", "/api/teleport", R"({"lat":1,"lon":2,"label":5})", 422},
        {"POST", "/api/steer", R"({"heading":10})", 422},
        {"POST", "/api/pause", R"({"paused":1})", 422},
        {"POST", "/api/favourites", R"({"lat":1,"lon":2})", 422},
        {"POST", "/api/routes", R"({"name":"r","points":{}})", 422},
        {"POST", "/api/routes", R"({"name":"r","points":[{"lat":1}]})", 422},
        {"POST", "/api/connect", "[]", 422},
        {"DELETE", "/api/favourites/abc", "", 422},
        {"DELETE", "/api/favourites/1.5", "", 422},
        {"GET", "/api/nothing", "", 404},
        {"GET", "/api/teleport", "", 405},
        {"POST", "/api/state", "", 405},
        {"POST", "/api/teleport", R"({"lat":95,"lon":2,"extra":[1]})", 200},  // no range checks
        {"POST", "/api/connect", "null", 200},
    };
    for (const Row& row : rows)
        EXPECT_EQ(server.request(row.method, row.path, row.body).status, row.status)
            << row.method << " " << row.path << " " << row.body;
    // The one entry comes from the accepted teleport to latitude 95; had any refused row been
    // carried out, there would be more.
    EXPECT_EQ(server.get("/api/store").json()["history"].size(), 1u)
        << "refused requests change nothing";
}

// A seed is a whole number in its range, kept until the next one; a refused
// one changes neither the seed nor the realism sent with it.
TEST(ServerValidation, ASeedIsAWholeNumberWithinItsRangeAndShowsInTheState) {
    TestServer server(true);
    // Reads the state anew at each call, so every check sees what the server holds at that moment.
    const auto mover = [&] { return server.get("/api/state").json()["mover"]; };
    ASSERT_EQ(server.post("/api/realism", R"({"realism":2})").status, 200);
    EXPECT_FALSE(mover().contains("seed")) << "no seed, no member";
    // seed is raw JSON text put into the request, so a row can send a string, a boolean or null.
    // shown is the seed the state must have afterwards.
    struct Row {
        std::string seed;
        unsigned status;
        std::string detail_part;  // of a refusal
        std::optional<std::int64_t> shown;
    };
    // The upper bound 4294967295 is the largest 32-bit unsigned number, so one more is refused.
    // 12.0 is accepted as whole and 2.5 is not. Every row after 12.0 must still show 12, whether
    // it was refused or sent null.
    const Row rows[] = {
        {"7", 200, "", 7},
        {"0", 200, "", 0},
        {"4294967295", 200, "", 4294967295},
        {"12.0", 200, "", 12},
        {"4294967296", 422, "body.seed: the seed must be at least 0 and at most 4294967295", 12},
        {"-1", 422, "body.seed: the seed must be at least 0", 12},
        {"2.5", 422, "body.seed: a whole number is required", 12},
        {R"("7")", 422, "body.seed: a number is required", 12},
        {"true", 422, "body.seed: a number is required", 12},
        {"null", 200, "", 12},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE("seed " + row.seed);
        // Sends realism 3 along with the seed. The realism before was 2, so a refused request that
        // still took over the realism would show.
        const Reply r = server.post("/api/realism", R"({"realism":3,"seed":)" + row.seed + "}");
        EXPECT_EQ(r.status, row.status) << r.body;
        if (row.status != 200) {
            EXPECT_NE(r.body.find(row.detail_part), std::string::npos) << r.body;
        }
        const ordered_json now = mover();
        EXPECT_EQ(now["seed"], *row.shown);
        EXPECT_EQ(now["realism"], row.status == 200 ? 3.0 : 2.0);
        // Puts the realism back to 2 for the next row and at the same time checks that a call
        // without a seed leaves the seed alone.
        ASSERT_EQ(server.post("/api/realism", R"({"realism":2})").status, 200);
        EXPECT_EQ(mover()["seed"], *row.shown) << "a call without a seed keeps it";
    }
    // The seed must not be written to the store file, so a restarted server begins without one.
    EXPECT_EQ(wandrel::testing::read_file(server.store_file()).find("seed"), std::string::npos)
        << "a seed is for one run of the server";
}

// A speed is any finite number wherever it is given; below the slowest it
// is raised to it, and only what is not a number is refused. A steer's 0
// (or null) still means "leave the speed alone".
TEST(ServerValidation, SpeedsBelowTheSlowestAreRaisedToIt) {
    // Sends the same set of speeds through every way of giving one: the speed call, the joystick,
    // a route, its preview, a steer over HTTP and a steer over the live channel.
    TestServer server(true);
    WsClient ws(server.port());
    ASSERT_EQ(server.post("/api/teleport", R"({"lat":1,"lon":2})").status, 200);
    const std::string stops = R"("points":[{"lat":1,"lon":2},{"lat":1,"lon":2.001}])";
    const double max_speed = wandrel::motion::MAX_SPEED;
    struct Row {
        std::string speed;
        unsigned status;
        double kept;  // the speed then played; for a steer of 0, the one before
    };
    // Speeds below the slowest become 0.2, even -1e300, and 300.5 is cut to the fastest allowed.
    // The refused rows expect 9 because the loop sets that speed before every call.
    const Row rows[] = {
        {"0", 200, 0.2},      {"-1", 200, 0.2},   {"0.1", 200, 0.2},
        {"-1e300", 200, 0.2}, {"3.5", 200, 3.5},  {"300.5", 200, max_speed},
        {"1e999", 422, 9},    {R"("5")", 422, 9}, {"true", 422, 9},
    };
    const auto speed_now = [&] { return server.get("/api/state").json()["mover"]["speed"]; };
    for (const Row& row : rows) {
        SCOPED_TRACE("speed " + row.speed);
        const std::string route = "{" + stops + R"(,"speed":)" + row.speed + "}";
        // An empty body means that the request holds the speed alone; the two route calls need
        // their stops as well.
        for (const auto& [path, body] : {std::pair<std::string, std::string>{"/api/speed", ""},
                                         {"/api/joystick", ""},
                                         {"/api/route", route},
                                         {"/api/preview_route", route}}) {
            // Starting each call from 9 makes its effect visible. Without this a call that did
            // nothing could pass on the speed left by the one before it.
            ASSERT_EQ(server.post("/api/speed", R"({"speed":9})").status, 200);
            const Reply r =
                server.post(path, body.empty() ? R"({"speed":)" + row.speed + "}" : body);
            EXPECT_EQ(r.status, row.status) << path << ": " << r.body;
            // A preview plays nothing, so the speed it was given is not looked for in the state.
            if (path != "/api/preview_route") {
                EXPECT_EQ(speed_now(), row.kept) << path;
            }
        }
        // Zero is the one value a steer treats differently: it keeps the 9 set before, while -1 is
        // raised to 0.2 as everywhere else.
        const double steered = row.speed == "0" ? 9 : row.kept;
        ASSERT_EQ(server.post("/api/speed", R"({"speed":9})").status, 200);
        const Reply steer =
            server.post("/api/steer", R"({"active":false,"speed":)" + row.speed + "}");
        EXPECT_EQ(steer.status, row.status) << steer.body;
        EXPECT_EQ(speed_now(), steered) << "/api/steer";
        // The live channel has no status to compare, so just the speeds that were accepted over
        // HTTP are repeated there.
        if (row.status == 200) {
            ASSERT_EQ(server.post("/api/speed", R"({"speed":9})").status, 200);
            ws.send(R"({"type":"steer","active":false,"speed":)" + row.speed + "}");
            ws.drain();  // the steer has been read
            EXPECT_EQ(speed_now(), steered) << "the live channel's steer";
        }
    }
    ASSERT_EQ(server.post("/api/steer", R"({"active":false,"speed":null})").status, 200);
    EXPECT_EQ(speed_now(), 9.0) << "a null speed keeps the speed";
}

TEST(ServerValidation, RouteSettingsOutOfBoundsAreRefused) {
    TestServer server(true);
    // Both texts stop after a comma, so that adding a setting and a closing brace completes the
    // JSON.
    const std::string head = R"({"points":[{"lat":1,"lon":2},{"lat":1,"lon":2.001}],"speed":2,)";
    const std::string saved = R"({"name":"r","points":[{"lat":1,"lon":2},{"lat":1,"lon":2.001}],)";
    struct Row {
        std::string settings, detail_part;
    };
    // Each detail must name the member at fault or the rule it breaks. Some rows are wrong just in
    // combination: wait_s 10 is fine alone but not with a longest wait of 5, and the times 10 and
    // 5 are each valid but go backwards. With a line of its own a route needs a time for each
    // point of the line, so three points and two times do not match.
    const Row rows[] = {
        {R"("wait_s":-1)", "body.wait_s: a wait must be at least 0 s and at most 3600 s"},
        {R"("wait_s":3601)", "at most 3600 s"},
        {R"("wait_s":1e999)", "not valid JSON"},
        {R"("wait_s":"10")", "a number is required"},
        {R"("wait_s":10,"wait_max_s":5)", "body.wait_max_s: the longest wait"},
        {R"("wait_max_s":-2)", "body.wait_max_s"},
        {R"("pace_variation":0.31)", "the pace variation must be at least 0 and at most 0.3"},
        {R"("pace_variation":-0.1)", "body.pace_variation"},
        {R"("slow_turns":"yes")", "true or false"},
        {R"("time_scale":0.4)", "the time scale must be at least 0.5 and at most 10"},
        {R"("time_scale":11)", "body.time_scale"},
        {R"("times":[0])", "one time (or null) is needed for each stop, 2 in all"},
        {R"("times":[10,5])", "body.times[1]: times must not go back"},
        {R"("times":[-1,5])", "body.times[0]: a time must be at least 0"},
        {R"("times":[0,"x"])", "body.times[1]: a number is required"},
        {R"("times":{})", "a list of times"},
        {R"("line":[[1,2],[1]])", "body.line[1]: a [lat, lon] pair"},
        {R"("line":[[1,2],[1,"x"]])", "body.line[1]: a number is required"},
        {R"("line":[[1,2],[1,3]],"follow_roads":true)", "does not follow roads"},
        {R"("line":[[1,2],[1,3],[1,4]],"times":[0,1])", "each point of the line, 3 in all"},
    };
    for (const Row& row : rows) {
        // Playing, previewing and saving a route must apply the same rules, or a route could be
        // saved that can't be played.
        for (const auto& [path, body] :
             {std::pair{"/api/route", head}, std::pair{"/api/preview_route", head},
              std::pair{"/api/routes", saved}}) {
            const Reply r = server.post(path, body + row.settings + "}");
            EXPECT_EQ(r.status, 422u) << path << " " << row.settings;
            EXPECT_NE(r.body.find(row.detail_part), std::string::npos)
                << path << " " << row.settings << ": " << r.body;
        }
    }
    // After all the refusals nothing has been saved, noted in the history or started.
    const ordered_json store = server.get("/api/store").json();
    EXPECT_TRUE(store["routes"].empty());
    EXPECT_TRUE(store["history"].empty());
    EXPECT_EQ(server.get("/api/state").json()["mover"]["mode"], "idle");
}

// Without the new members a route answers, and its state reads, exactly as
// before; with them, the answer is the same and the state shows them.
TEST(ServerRoutes, SettingsAreOptionalAndShowOnlyWhenUsed) {
    TestServer server(true);
    const std::string head =
        R"({"points":[{"lat":1,"lon":2},{"lat":1,"lon":2.0001},{"lat":1,"lon":2.0002}],"speed":2)";
    const std::string answer = R"({"ok":true,"points":[[1.0,2.0],[1.0,2.0001],[1.0,2.0002]]})";
    // The members every route shows, in their order. Settings in use may only add members after
    // these.
    const std::vector<std::string> old_keys{"mode",        "position",   "speed",   "realism",
                                            "paused",      "loop",       "heading", "route",
                                            "route_total", "route_done", "segment", "eta_s"};
    struct Row {
        std::string settings;
        std::vector<std::string> added;
    };
    // Null, false and 0 count as not used and add nothing. In the third row the times and waits
    // bring in further members, among them waiting and chosen_speed, which the request does not
    // name.
    const Row rows[] = {
        {"", {}},
        {R"(,"loop":false,"follow_roads":false,"profile":null,"wait_s":null)", {}},
        {R"(,"wait_s":5,"wait_max_s":8,"pace_variation":0.2,"slow_turns":true,"times":[0,null,9],"time_scale":2)",
         {"waiting", "pace_variation", "slow_turns", "time_scale", "chosen_speed"}},
        {R"(,"wait_s":0,"pace_variation":0)", {}},
    };
    // The rows share one server, so the last one also checks that the settings of the row before
    // do not linger in the state.
    for (const Row& row : rows) {
        for (const char* path : {"/api/preview_route", "/api/route"}) {
            const Reply r = server.post(path, head + row.settings + "}");
            EXPECT_EQ(r.status, 200u) << path << row.settings << ": " << r.body;
            EXPECT_EQ(r.body, answer) << path << row.settings;
        }
        // The state document and every state message share one text.
        const ordered_json mover = server.get("/api/state").json()["mover"];
        EXPECT_EQ(mover["mode"], "route");
        // The expected list is the usual members followed by the row's own. Comparing the whole
        // lists catches a member that is missing, extra or out of place.
        auto expected = old_keys;
        expected.insert(expected.end(), row.added.begin(), row.added.end());
        EXPECT_EQ(keys_of(mover), expected) << row.settings;
        if (!row.added.empty()) {
            // Waiting is present but null, since the route has only just begun and is not standing
            // at a stop.
            EXPECT_TRUE(mover["waiting"].is_null());
            EXPECT_EQ(mover["pace_variation"], 0.2);
            EXPECT_EQ(mover["time_scale"], 2.0);
        }
    }
}

// A route may bring its own line (a recorded track): it is played as given,
// and its stops are found along it.
TEST(ServerRoutes, ARouteWithALineOfItsOwnPlaysThatLine) {
    TestServer server(true);
    // The route has two stops but a line of four points, so four times are given, with null for
    // one left open. The answer must return the four points as they were, with none added or
    // dropped.
    const Reply r = server.post(
        "/api/route",
        R"({"points":[{"lat":1,"lon":2,"label":"A"},{"lat":1,"lon":2.0003,"label":"B"}],"speed":2,)"
        R"("line":[[1,2],[1.0001,2.0001],[1.0001,2.0002],[1,2.0003]],"times":[0,null,20,30],"wait_s":3})");
    ASSERT_EQ(r.status, 200u) << r.body;
    EXPECT_EQ(r.body,
              R"({"ok":true,"points":[[1.0,2.0],[1.0001,2.0001],[1.0001,2.0002],[1.0,2.0003]]})");
    const ordered_json mover = server.get("/api/state").json()["mover"];
    EXPECT_EQ(mover["route"].size(), 4u);
    EXPECT_TRUE(mover["waiting"].is_null());
    // No time scale was sent; giving times is enough for it to show, at its neutral value of 1.
    EXPECT_EQ(mover["time_scale"], 1.0);
    // The history entry takes the label of the last stop.
    EXPECT_EQ(server.get("/api/store").json()["history"][0]["label"], "B");
}

// Uses a plain socket because the request is left unfinished on purpose, which an ordinary client
// would not do.
TEST(ServerValidation, OversizedBodyIsRefusedWithoutBeingRead) {
    TestServer server(true);
    boost::asio::io_context io;
    boost::asio::ip::tcp::socket socket(io);
    socket.connect({boost::asio::ip::make_address("127.0.0.1"), server.port()});
    // Announces 17,000,000 bytes but sends a single one. The refusal has to come from the
    // announced length; a server that waited for the body would never answer this client.
    const std::string head =
        "POST /api/routes HTTP/1.1\r\nHost: " + server.host() +
        "\r\nContent-Type: application/json\r\nContent-Length: 17000000\r\n\r\n{";
    boost::asio::write(socket, boost::asio::buffer(head));
    boost::asio::streambuf answer;
    boost::system::error_code ec;
    boost::asio::read_until(socket, answer, "\r\n", ec);
    // The first twelve characters are the protocol, a space and the three digits of the status.
    std::string line{std::istreambuf_iterator<char>(&answer), {}};
    EXPECT_EQ(line.substr(0, 12), "HTTP/1.1 413");
}

TEST(ServerStatic, ServesTheInterfaceAndNothingOutsideIt) {
    TestServer server(true);
    Reply index = server.get("/");
    EXPECT_EQ(index.status, 200);
    EXPECT_EQ(index.headers["Content-Type"], "text/html; charset=utf-8");
    // These headers keep other pages from putting the interface in a frame and stop browsers from
    // guessing a file's type.
    EXPECT_EQ(index.headers["X-Frame-Options"], "DENY");
    EXPECT_NE(index.headers["Content-Security-Policy"].find("frame-ancestors 'none'"),
              std::string::npos);
    EXPECT_EQ(index.headers["X-Content-Type-Options"], "nosniff");
    Reply js = server.get("/static/js/app.js");
    EXPECT_EQ(js.status, 200);
    EXPECT_EQ(js.headers["Content-Type"], "text/javascript; charset=utf-8");
    // The state changes all the time, so a cached copy must never be shown in its place.
    EXPECT_EQ(server.get("/api/state").headers["Cache-Control"], "no-store");
    // Tries to leave the folder with plain dots, encoded dots and an encoded slash, then asks for
    // a hidden file, a name with a zero byte, the bare folder and a missing file. The path
    // js%2fapp.js is refused although js/app.js was served above. All get 404, so the answer does
    // not tell whether something exists outside.
    for (const char* path :
         {"/static/../outside.txt", "/static/js/../../outside.txt", "/static/%2e%2e/outside.txt",
          "/static/..%2foutside.txt", "/static/js%2fapp.js", "/static/.secret",
          "/static/js/app.js%00", "/static/", "/static/missing.js"})
        EXPECT_EQ(server.get(path).status, 404) << path;
}

TEST(ServerStatic, DoesNotFollowALinkOutOfTheInterface) {
    TestServer server(true);
    // Skipped where the link is not there, because a 404 for a missing file would pass without
    // proving anything.
    if (!fs::is_symlink(server.root() / "frontend" / "escape.txt"))
        GTEST_SKIP() << "this file system made no link";
    EXPECT_EQ(server.get("/static/escape.txt").status, 404);
}

TEST(ServerSecurity, RefusesForeignHostsAndOrigins) {
    TestServer server(true);
    // The origin of the server's own page, with the port it was given for this run.
    const std::string own = "http://127.0.0.1:" + std::to_string(server.port());
    EXPECT_EQ(server.request("GET", "/api/state", "", {{"Host", "evil.example:80"}}).status, 421);
    // A Host without a port means port 80 to HTTP, so it does not match this server.
    EXPECT_EQ(server.request("GET", "/api/state", "", {{"Host", "127.0.0.1"}}).status, 421);
    EXPECT_EQ(server
                  .request("GET", "/api/state", "",
                           {{"Host", "localhost:" + std::to_string(server.port())}})
                  .status,
              200);
    EXPECT_EQ(server.request("POST", "/api/stop", "", {{"Origin", "http://evil.example"}}).status,
              403);
    // Browsers send the origin "null" for pages without a real one, such as sandboxed frames, so
    // it must count as foreign.
    EXPECT_EQ(server.request("POST", "/api/stop", "", {{"Origin", "null"}}).status, 403);
    EXPECT_EQ(server.request("POST", "/api/stop", "", {{"Origin", own}}).status, 200);
    // Reading with a foreign Origin is answered, but without an Access-Control-Allow-Origin
    // header, as checked at the end. A browser therefore keeps the answer from the other page.
    EXPECT_EQ(server.request("GET", "/api/state", "", {{"Origin", "http://evil.example"}}).status,
              200);
    // The constructor does the handshake, so a refused upgrade shows as an exception from it.
    EXPECT_THROW(WsClient(server.port(), "http://evil.example"), std::exception);
    EXPECT_NO_THROW(WsClient(server.port(), own));
    EXPECT_EQ(server.get("/api/state").headers.count("Access-Control-Allow-Origin"), 0u);
}

TEST(ServerWebSocket, ASteersActiveIsReadAsTheTruthOfItsValue) {
    // Empty and zero values are false and everything else is true. The string "0" counts as true
    // because it is not empty, and so does [0], a list with one element.
    const std::pair<const char*, bool> cases[] = {
        {R"("")", false}, {R"("0")", true}, {R"("x")", true}, {"0", false},
        {"0.5", true},    {"null", false},  {"false", false}, {"true", true},
        {"[]", false},    {"[0]", true},    {"{}", false},    {R"({"a":1})", true},
    };
    for (const auto& [text, expected] : cases)
        EXPECT_EQ(wandrel::server::truth(ordered_json::parse(text)), expected) << text;
}

TEST(ServerWebSocket, MessagesItDoesNotKnowAreIgnored) {
    TestServer server(true);
    // With two clients the test can tell an answer sent to one of them from a broadcast to both.
    WsClient a(server.port()), b(server.port());
    a.read();
    b.read();
    // Covers text that is not JSON, an object without a type, an unknown type, a list, and a known
    // type whose heading is not a number. None may cause an answer or close the connection.
    for (const char* text :
         {"hello", "{}", R"({"type":"stop"})", "[1,2]", R"({"type":"steer","heading":"x"})"})
        a.send(text);
    EXPECT_TRUE(a.drain().empty()) << "nothing answered, and the session is still open";
    EXPECT_TRUE(b.drain().empty()) << "a ping answers only the client that asked";
    a.send(R"({"type":"steer","heading":-90,"active":1})");
    // Headings are kept from 0 up to 360, so -90 turns into 270.
    EXPECT_EQ(server.get("/api/state").json()["mover"]["heading"], 270.0);
    a.send(R"({"type":"steer","active":0,"speed":null})");
    const ordered_json mover = server.get("/api/state").json()["mover"];
    EXPECT_EQ(mover["heading"], 270.0) << "no heading keeps the heading";
    // This is still the speed the Mover started with, as nothing in the test has set another.
    EXPECT_EQ(mover["speed"], 1.4) << "a null speed keeps the speed";
}

// A client that never reads must not hold up the others or the server.
TEST(ServerWebSocket, StuckClientIsDroppedWhileOthersGoOn) {
    TestServer server(true);
    boost::asio::io_context io;
    boost::asio::ip::tcp::socket stuck(io);
    stuck.open(boost::asio::ip::tcp::v4());
    // A small receive buffer fills quickly, so the answers soon pile up on the server's side. It
    // is set before connecting because the TCP window is agreed on as the connection opens.
    stuck.set_option(boost::asio::socket_base::receive_buffer_size(4096));
    stuck.connect({boost::asio::ip::make_address("127.0.0.1"), server.port()});
    const std::string upgrade =
        "GET /ws HTTP/1.1\r\nHost: " + server.host() +
        "\r\nUpgrade: websocket\r\nConnection: Upgrade\r\nSec-WebSocket-Key: "
        "dGhlIHNhbXBsZSBub25jZQ==\r\nSec-WebSocket-Version: 13\r\n\r\n";
    // The handshake is written by hand so that nothing in this client ever reads; the server's
    // answer stays in the buffer as well.
    boost::asio::write(stuck, boost::asio::buffer(upgrade));
    // Masked text frames {"type":"ping"} with a zero mask, far more than the
    // socket buffers can hold the answers of, never reading an answer.
    const std::string ping = R"({"type":"ping"})";
    // The first byte marks a final text frame. The second has the mask bit set and holds the
    // length, 15 here, which fits since lengths up to 125 need no further bytes. The zero mask
    // leaves the text as it is, so a frame is 2 + 4 + 15 = 21 bytes.
    std::string frame{"\x81", 1};
    frame += static_cast<char>(0x80 | ping.size());
    frame += std::string(4, '\0');
    frame += ping;
    std::string flood;
    // 10,000 frames of 21 bytes make 210,000 bytes for each write of the loop below.
    for (int i = 0; i < 10000; ++i)
        flood += frame;

    WsClient other(server.port());
    other.read();
    // Flooded until the server gives up on it: then the writes fail. Stopping
    // at a fixed amount let a slow server (a loaded sanitizer build) answer
    // everything into the socket buffers, and the client was never stuck.
    wandrel::platform::set_send_timeout(static_cast<int>(stuck.native_handle()),
                                        std::chrono::seconds(60));
    boost::system::error_code ec;
    // Bounds the loop in case the server never drops the client; ec is then still empty and the
    // check after the loop fails.
    const auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(120);
    while (!ec && std::chrono::steady_clock::now() < give_up)
        boost::asio::write(stuck, boost::asio::buffer(flood), ec);
    // Just these two errors mean that the other side closed the connection. A write that ran into
    // the send timeout ends with another error and fails the test.
    EXPECT_TRUE(ec == boost::asio::error::connection_reset || ec == boost::asio::error::broken_pipe)
        << "the flood ended with " << ec.message();
    // The answers to the flood belong to the client that asked, so the second client must have
    // received none of them.
    EXPECT_TRUE(other.drain().empty());
    EXPECT_EQ(server.post("/api/speed", R"({"speed":3})").status, 200);
    const auto seen = other.drain();
    // One change gives one message, which shows that the server still serves the others promptly
    // after dropping the stuck client.
    ASSERT_EQ(seen.size(), 1u);
    EXPECT_EQ(seen[0]["state"]["mover"]["speed"], 3.0);

    // The stuck connection was closed by the server: reading it to the end
    // ends (the limit only bounds a failing run; a slow sanitizer build needs
    // a generous one).
    wandrel::platform::set_receive_timeout(static_cast<int>(stuck.native_handle()),
                                           std::chrono::seconds(30));
    char sink[65536];
    std::size_t total = 0;
    ssize_t n = 0;
    // Takes in whatever was already on its way. A result of 0 is an orderly close; a negative one
    // must be a reset, since running into the receive timeout would mean that the connection is
    // still open.
    while ((n = ::recv(stuck.native_handle(), sink, sizeof sink, 0)) > 0)
        total += static_cast<std::size_t>(n);
    EXPECT_TRUE(n == 0 || errno == ECONNRESET) << "still open: " << std::strerror(errno);
}

// Input that once brought the server down or broke its state document: after
// each row the server still answers, and its state is still JSON.
TEST(HostileInput, DeepNestingAndImpossibleNumbersLeaveAWorkingServer) {
    // Balanced brackets, so this is valid JSON of 90,000 characters, nested 45,000 levels deep
    // where the server allows 64. A reader that called itself for each level could run out of
    // stack.
    const std::string deep = std::string(45000, '[') + std::string(45000, ']');
    // The same text is placed in the data folder as the store, so loading it is tested along with
    // the requests.
    TestServer server(true,
                      [&](const fs::path& data) { std::ofstream(data / "store.json") << deep; });
    WsClient ws(server.port());
    ws.read();
    struct Row {
        std::string method, path, body;
        unsigned status;
        std::string answer_part;
    };
    // 1e308 is still a finite double, so it passes validation, but sums and distances worked out
    // from it can overflow. The rows build on each other: the teleport leaves the Mover at that
    // far place, and the joystick then starts from there.
    const Row rows[] = {
        {"POST", "/api/teleport", deep, 422, "nested deeper than 64"},
        {"POST", "/api/connect", deep, 422, "nested deeper than 64"},
        {"POST", "/api/route", R"({"points":[{"lat":1e308,"lon":0},{"lat":0,"lon":0}],"speed":5})",
         200, ""},
        {"POST", "/api/teleport", R"({"lat":1e308,"lon":1e308})", 200, ""},
        {"POST", "/api/joystick", R"({"speed":5})", 200, ""},
    };
    for (const auto& row : rows) {
        const Reply r = server.request(row.method, row.path, row.body);
        EXPECT_EQ(r.status, row.status) << row.path << ": " << r.body.substr(0, 200);
        // An empty answer_part is found in any text, so the rows without one are checked by their
        // status alone.
        EXPECT_NE(r.body.find(row.answer_part), std::string::npos) << r.body.substr(0, 200);
        // The length of such a route can't be worked out sensibly, but the total shown must still
        // be a number and not negative.
        if (row.path == "/api/route") {
            const auto mover = server.get("/api/state").json()["mover"];
            EXPECT_GE(mover["route_total"].get<std::int64_t>(), 0) << mover.dump().substr(0, 300);
        }
    }
    ws.send(deep);  // ignored, and logged
    // A joystick tick from a place no step can leave.
    std::this_thread::sleep_for(std::chrono::milliseconds(1200));
    const Reply state = server.get("/api/state");
    ASSERT_EQ(state.status, 200);
    // accept reports bad JSON as false and does not throw, so a failure can show the start of the
    // text.
    ASSERT_TRUE(ordered_json::accept(state.body)) << state.body.substr(0, 300);
    const auto position = ordered_json::parse(state.body)["mover"]["position"];
    // The JSON library writes infinity and NaN as null, so a position that had overflowed would
    // fail here as not being a number.
    EXPECT_TRUE(position[0].is_number() && position[1].is_number()) << position.dump();

    // The unreadable store was set aside, not read and not lost.
    EXPECT_EQ(server.get("/api/store").status, 200);
    // Saving must work again after the bad store was put aside.
    EXPECT_EQ(server.post("/api/favourites", R"({"lat":1,"lon":2,"label":"x"})").status, 200);
    // The copy may have any ending after "store.json.", but its content must equal the original in
    // full, so nothing was cut off or rewritten.
    bool set_aside = false;
    for (const auto& entry : fs::directory_iterator(server.data()))
        set_aside = set_aside || (entry.path().filename().string().starts_with("store.json.") &&
                                  read_file(entry.path()) == deep);
    EXPECT_TRUE(set_aside);
}

}  // namespace
