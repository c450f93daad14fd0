// What hostile or careless input may not do: crash the place search, grow the
// store without end, or hold the event loop with a huge route.
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <optional>
#include <string>

#include <nlohmann/json.hpp>

#include "backend/server/outside/place_search.hpp"
#include "backend/server/outside/road_routes.hpp"
#include "backend/server/shared/failures.hpp"
#include "backend/server/shared/records.hpp"
#include "fake_service.hpp"
#include "test_client.hpp"

namespace {

namespace fs = std::filesystem;
using nlohmann::ordered_json;
using wandrel::server::coordinate_shortcut;
using wandrel::server::MAX_FAVOURITES;
using wandrel::server::MAX_LABEL_CHARS;
using wandrel::server::MAX_ROAD_ANSWER_BYTES;
using wandrel::server::MAX_ROAD_LINE_POINTS;
using wandrel::server::MAX_ROUTE_NAME_CHARS;
using wandrel::server::MAX_ROUTE_STOPS;
using wandrel::server::MAX_SAVED_POINTS;
using wandrel::server::MAX_SAVED_ROUTES;
using namespace wandrel::testing;

// A demo server whose outside services are `osrm` or nothing at all.
std::unique_ptr<TestServer> server_with(const FakeService* osrm,
                                        std::function<void(const fs::path&)> before = {}) {
    ::setenv("WANDREL_NOMINATIM_URL", "http://127.0.0.1:1", 1);
    ::setenv("WANDREL_OSRM_URL", osrm ? osrm->url().c_str() : "http://127.0.0.1:1", 1);
    // Both variables are overwritten on each call, since an environment value outlives the test
    // that set it and an earlier fake service's address would otherwise carry over. They are set
    // before the server is built. A null `osrm` points the road service at port 1 of this machine
    // as well.
    return std::make_unique<TestServer>(true, std::move(before));
}

// Two bytes a character: a limit counted in bytes shows.
std::string text_of(std::size_t chars) {
    std::string out;
    // In UTF-8 this letter takes two bytes, so text_of(3) is three characters but six bytes long.
    for (std::size_t i = 0; i < chars; ++i)
        out += "é";
    return out;
}

// Builds a JSON array of `n` stops, or `[]` for zero. Longitudes run from 0 to 99 and then start
// again, so they stay in range for a list of any length, and neighbouring stops always differ.
// stops_of(2) gives longitudes 0 and 1.
std::string stops_of(std::size_t n) {
    std::string out = "[";
    for (std::size_t i = 0; i < n; ++i)
        out += (i ? "," : "") + std::string(R"({"lat":1,"lon":)") + std::to_string(i % 100) + "}";
    return out + "]";
}

// An OSRM answer whose line has `n` points.
std::string road_answer(std::size_t n, const std::string& extra = "") {
    // `extra` is pasted in as raw JSON members, so it must end with its own comma. Points are
    // written longitude first: i = 1 gives [2.000010,48.000010]. std::to_string keeps six
    // decimals, so a step of 1e-5 still leaves neighbouring points distinct.
    std::string out = R"({"code":"Ok",)" + extra + R"("routes":[{"geometry":{"coordinates":[)";
    for (std::size_t i = 0; i < n; ++i)
        out += (i ? ",[" : "[") + std::to_string(2 + i * 1e-5) + "," +
               std::to_string(48 + i * 1e-5) + "]";
    return out + "]}}]}";
}

TEST(CoordinateShortcut, ReadsTypedCoordinatesInOnePass) {
    using Pair = std::optional<std::pair<double, double>>;
    // An empty `expected` means that the text is not taken as coordinates at all.
    struct Case {
        std::string text;
        Pair expected;
    };
    const Pair none;
    const std::string zeros(7000, '0');
    // Taken are two numbers with one comma or semicolon between them and blanks around them. A
    // number may carry a sign and an exponent, but a point needs digits on both sides: `1.` and
    // `.5` are refused. Range is checked on the value, not on the length, so 7000 leading zeros
    // before 48.5 are fine while a 1 followed by 7000 zeros is not. The very long texts make a
    // reader show itself if its stack or its time grows badly with the input. The last case passes
    // a length because the string would otherwise end at its zero byte.
    const Case cases[] = {
        {"48.8566, 2.3522", Pair{{48.8566, 2.3522}}},
        {"48.8566;2.3522", Pair{{48.8566, 2.3522}}},
        {" +1.5e1 ,\t-2\n", Pair{{15, -2}}},
        {"1E+1,2e-0", Pair{{10, 2}}},
        {"90,180", Pair{{90, 180}}},
        {"-90,-180", Pair{{-90, -180}}},
        {"1e-400,0", Pair{{0, 0}}},  // too small to hold: zero
        {zeros + "48.5,2", Pair{{48.5, 2}}},
        {"0." + std::string(99990, '0') + "1,2", Pair{{0, 2}}},
        {"1" + zeros + ",2", none},  // beyond 90
        {"1,2" + std::string(99997, ' ') + "x", none},
        {std::string(99998, '9') + ",1", none},
        {"90.0000001,0", none},
        {"0,-180.5", none},
        {"1,2,3", none},
        {"1;2,3", none},
        {"1.,2", none},
        {".5,2", none},
        {"1e,2", none},
        {"1e+,2", none},
        {"+-1,2", none},
        {"1.5.5,2", none},
        {"0x1,2", none},
        {"nan,1", none},
        {"inf,1", none},
        {"1 2", none},
        {"1 1,2", none},
        {",", none},
        {"1,", none},
        {"", none},
        {"\xd9\xa1,2", none},  // an Arabic-Indic digit
        {std::string("1\0,2", 4), none},
    };
    for (const auto& c : cases) {
        const Pair got = coordinate_shortcut(c.text);
        // The doubles are compared exactly, with no tolerance. The message shows only the first 40
        // characters, as some texts run to about 100,000.
        EXPECT_EQ(got, c.expected) << c.text.substr(0, 40);
    }
}

TEST(CoordinateShortcut, SevenThousandDigitsAreAnswered) {
    // With the place service pointed at port 1, the reply expected below has to come from the
    // typed coordinates themselves.
    auto server = server_with(nullptr);
    const Reply r = server->get("/api/search?q=" + std::string(7000, '0') + "48.5,2");
    EXPECT_EQ(r.status, 200);
    // The whole body is compared as text, which also fixes the order of the keys, the six decimals
    // in the label and the form `2.0` for a whole number.
    EXPECT_EQ(r.body, R"([{"label":"48.500000, 2.000000","lat":48.5,"lon":2.0,"kind":"coords"}])");
}

TEST(Limits, EachIsAcceptedAtItsSizeAndRefusedBeyond) {
    // `body` builds a request in which only the measured part grows with n. Everything else stays
    // valid, so a refusal can only be due to that part.
    struct Case {
        std::string target;
        std::function<std::string(std::size_t)> body;  // the request at size n
        std::size_t limit;
        std::string field;  // named in the refusal
    };
    const Case cases[] = {
        {"/api/teleport",
         [](std::size_t n) { return R"({"lat":1,"lon":2,"label":")" + text_of(n) + "\"}"; },
         MAX_LABEL_CHARS, "body.label"},
        {"/api/favourites",
         [](std::size_t n) { return R"({"lat":1,"lon":2,"label":")" + text_of(n) + "\"}"; },
         MAX_LABEL_CHARS, "body.label"},
        {"/api/routes",
         [](std::size_t n) {
             // Two stops keep the list of points well clear of its own limit while the name grows.
             return R"({"name":")" + text_of(n) + R"(","points":)" + stops_of(2) + "}";
         },
         MAX_ROUTE_NAME_CHARS, "body.name"},
        {"/api/routes",
         [](std::size_t n) { return R"({"name":"r","points":)" + stops_of(n) + "}"; },
         MAX_ROUTE_STOPS, "body.points"},
        {"/api/preview_route",
         [](std::size_t n) { return R"({"speed":1,"points":)" + stops_of(n) + "}"; },
         MAX_ROUTE_STOPS, "body.points"},
        {"/api/route",
         [](std::size_t n) {
             // The long label sits on the second stop, so the refusal has to name index 1, counted
             // from zero, and not merely the list.
             return R"({"speed":1,"points":[{"lat":1,"lon":2},{"lat":1,"lon":3,"label":")" +
                    text_of(n) + "\"}]}";
         },
         MAX_LABEL_CHARS, "body.points[1].label"},
    };
    // One server takes all the cases, so what an earlier case saved is still there for the later
    // ones.
    auto server = server_with(nullptr);
    for (const auto& c : cases) {
        // The limit itself is still allowed. For the labels and names this request holds twice as
        // many bytes as the limit has characters, so a count in bytes would refuse it.
        const Reply inside = server->post(c.target, c.body(c.limit));
        EXPECT_EQ(inside.status, 200) << c.target << " " << c.field << ": " << inside.body;
        const Reply beyond = server->post(c.target, c.body(c.limit + 1));
        EXPECT_EQ(beyond.status, 422) << c.target << " " << c.field;
        const std::string detail = beyond.json().value("detail", "");
        // rfind with position 0 can match only at the very start, so this tests for a prefix: the
        // detail must open with the field's path and a colon.
        EXPECT_EQ(detail.rfind(c.field + ":", 0), 0u) << detail;
        EXPECT_NE(detail.find(std::to_string(c.limit)), std::string::npos) << detail;
    }
}

TEST(Limits, AFullListTakesNoNewEntryButReplacesOne) {
    struct Case {
        std::string list, key, target;
        std::size_t limit;
        // The same function fills the stored file and the request body, so both have the same
        // shape and differ only in the label or name.
        std::function<ordered_json(const std::string& key)> entry;
    };
    const Case cases[] = {
        {"favourites", "label", "/api/favourites", MAX_FAVOURITES,
         [](const std::string& label) {
             return ordered_json{{"lat", 1.0}, {"lon", 2.0}, {"label", label}};
         }},
        {"routes", "name", "/api/routes", MAX_SAVED_ROUTES,
         [](const std::string& name) {
             // nlohmann makes a braced list an object only if each element is a pair that starts
             // with a string. The two stops are objects themselves, so the braces around them
             // become an array.
             return ordered_json{{"name", name},
                                 {"points",
                                  {{{"lat", 1.0}, {"lon", 2.0}, {"label", nullptr}},
                                   {{"lat", 3.0}, {"lon", 4.0}, {"label", nullptr}}}}};
         }},
    };
    for (const auto& c : cases) {
        // One short of full, written before the server starts.
        auto server = server_with(nullptr, [&](const fs::path& data) {
            ordered_json store = {{"favourites", ordered_json::array()},
                                  {"history", ordered_json::array()},
                                  {"routes", ordered_json::array()},
                                  {"settings", {{"speed", "walk"}, {"realism", 1.0}}}};
            // Writes limit - 1 entries: a limit of 10 would give `old 0` to `old 8`. Adding to i,
            // rather than subtracting from the unsigned limit, avoids a wrap at zero. The limit
            // must be at least 9 for the `old 7` used below to exist.
            for (std::size_t i = 0; i + 1 < c.limit; ++i)
                store[c.list].push_back(c.entry("old " + std::to_string(i)));
            // The stream is a temporary that is closed at the end of this statement, so the file
            // is complete before the callback returns.
            std::ofstream(data / "store.json") << store.dump();
        });
        const Reply last = server->post(c.target, c.entry("last").dump());
        // An assertion that stops the test, because the checks below mean nothing unless the list
        // is now exactly full.
        ASSERT_EQ(last.status, 200) << c.list << ": " << last.body;
        EXPECT_EQ(last.json().size(), c.limit);

        const Reply beyond = server->post(c.target, c.entry("one more").dump());
        EXPECT_EQ(beyond.status, 422) << c.list;
        // A full list is reported under the list's own name, not under a `body.` path as an
        // oversized field is.
        EXPECT_EQ(beyond.json().value("detail", "").rfind(c.list + ":", 0), 0u) << beyond.body;

        // This label or name is already in the list, so the entry takes the old one's place and
        // the count stays at the limit.
        const Reply replaced = server->post(c.target, c.entry("old 7").dump());
        EXPECT_EQ(replaced.status, 200) << c.list << ": " << replaced.body;
        EXPECT_EQ(replaced.json().size(), c.limit);
        // Reads the store back through another request, to show that the refused entry left
        // nothing behind.
        EXPECT_EQ(server->get("/api/store").json()[c.list].size(), c.limit);
    }
}

// Every saved route is written again with each save: their points together
// are bounded too.
TEST(Limits, SavedRoutesHoldABoundedNumberOfPointsInAll) {
    auto route = [](const std::string& name, std::size_t line_points) {
        ordered_json r = {{"name", name},
                          {"points", {{{"lat", 1.0}, {"lon", 2.0}}, {{"lat", 1.5}, {"lon", 2.5}}}}};
        // With zero line points the `line` member is left out altogether instead of being sent as
        // an empty array.
        if (line_points > 0) {
            r["line"] = ordered_json::array();
            for (std::size_t i = 0; i < line_points; ++i)
                r["line"].push_back({1.0 + i * 1e-6, 2.0});
        }
        return r;
    };
    // Five routes just short of the bound, written before the server starts.
    auto server = server_with(nullptr, [&](const fs::path& data) {
        ordered_json store = {{"routes", ordered_json::array()}};
        // With a bound of 1000, each old route would have 190 line points, 950 in all, or 960 with
        // the two stops of each. A new line of 100 then goes over, although the number of routes
        // is still small.
        for (int i = 0; i < 5; ++i)
            store["routes"].push_back(route("old " + std::to_string(i), MAX_SAVED_POINTS / 5 - 10));
        std::ofstream(data / "store.json") << store.dump();
    });
    const Reply beyond = server->post("/api/routes", route("new", 100).dump());
    EXPECT_EQ(beyond.status, 422) << beyond.body.substr(0, 200);
    EXPECT_EQ(beyond.json().value("detail", "").rfind("routes:", 0), 0u) << beyond.body;
    // Saving `old 3` without a line gives back its points, because the replaced version no longer
    // counts. With a bound of 1000 the total drops from 960 to 770, so the very request refused
    // above now fits.
    const Reply smaller = server->post("/api/routes", route("old 3", 0).dump());
    EXPECT_EQ(smaller.status, 200) << smaller.body.substr(0, 200);
    EXPECT_EQ(server->post("/api/routes", route("new", 100).dump()).status, 200);
}

TEST(Limits, ARoadLineBeyondTheLimitIsTheServicesFault) {
    struct Case {
        std::string answer;
        std::size_t points;  // 0: refused
    };
    // The first two answers differ by a single point, on either side of the limit. In the third
    // the padding alone is as long as the permitted text, and the JSON around it takes it over.
    const Case cases[] = {
        {road_answer(MAX_ROAD_LINE_POINTS), MAX_ROAD_LINE_POINTS},
        {road_answer(MAX_ROAD_LINE_POINTS + 1), 0},
        // Too much text to read at all, however short the line.
        {road_answer(2, R"("pad":")" + std::string(MAX_ROAD_ANSWER_BYTES, 'x') + "\","), 0},
    };
    for (const auto& c : cases) {
        // The fake service is declared before the server and so is destroyed after it: the server
        // never outlives the service it calls.
        FakeService osrm([&](const std::string&) { return Scripted{200, c.answer}; });
        auto server = server_with(&osrm);
        const Reply r = server->post(
            "/api/preview_route",
            R"({"points":[{"lat":1,"lon":2},{"lat":3,"lon":4}],"speed":1,"follow_roads":true})");
        if (c.points) {
            EXPECT_EQ(r.status, 200);
            // The preview has to return the whole road line, with no points dropped.
            EXPECT_EQ(r.json()["points"].size(), c.points);
        } else {
            // A bad answer from the service gives status 400 with an `error` member, unlike the
            // 422 with `detail` for a request that is over a limit.
            EXPECT_EQ(r.status, 400) << r.body.substr(0, 200);
            EXPECT_NE(r.json().value("error", "").find("too long"), std::string::npos) << r.body;
        }
    }
}

// The line is read from the parser's events; only the first route's line counts.
TEST(RoadLine, ReadsTheFirstRoutesLineOnly) {
    using wandrel::motion::Coord;
    struct Case {
        std::string answer;
        std::vector<Coord> line;  // empty: refused
    };
    // The service writes longitude first and Coord holds latitude first, so [2,1] becomes {1, 2};
    // a third number is ignored. `code` may come after the routes but must stand at the top level,
    // and a geometry inside `legs` is passed over. If the first route is unusable, the second does
    // not step in. The last answer holds a complete line but breaks off before its closing
    // brackets, and is refused too.
    const Case cases[] = {
        {R"({"routes":[{"geometry":{"coordinates":[[2,1],[4,3,99]]}},)"
         R"({"geometry":{"coordinates":[[9,9]]}}],"code":"Ok"})",
         {{1, 2}, {3, 4}}},
        {R"({"code":"Ok","routes":[{"legs":[{"geometry":{"coordinates":[[7,7]]}}],)"
         R"("geometry":{"type":"LineString","coordinates":[[2,1]]}}]})",
         {{1, 2}}},
        {R"({"x":{"code":"Ok"},"routes":[{"geometry":{"coordinates":[[2,1]]}}]})", {}},
        {R"({"code":"Ok","routes":[{"geometry":{"coordinates":[[2,1],[1,"x"]]}}]})", {}},
        {R"({"code":"Ok","routes":[{"geometry":{"coordinates":[[2,1],{}]}}]})", {}},
        {R"({"code":"Ok","routes":[{"geometry":{"coordinates":[[2,[1]]]}}]})", {}},
        {R"({"code":"Ok","routes":[{"geometry":{"coordinates":[[2,1e999]]}}]})", {}},
        {R"({"code":"Ok","routes":[{"geometry":{"coordinates":{"a":[2,1]}}}]})", {}},
        {R"({"code":"Ok","routes":[5,{"geometry":{"coordinates":[[2,1]]}}]})", {}},
        {R"({"code":"Ok","routes":[{"geometry":{"coordinates":[[2,1]]}})", {}},
    };
    for (const auto& c : cases) {
        // An empty line marks a refusal, so this table cannot describe an answer that is accepted
        // with no points.
        if (c.line.empty()) {
            EXPECT_THROW(wandrel::server::read_road_line(c.answer),
                         wandrel::server::RoadRouteFailed)
                << c.answer;
        } else {
            EXPECT_EQ(wandrel::server::read_road_line(c.answer), c.line) << c.answer;
        }
    }
}

// The line's reader is its own JSON reader: it must take what JSON allows
// and refuse what it does not, as the general parser would.
TEST(RoadLine, ReadsJsonAsStrictlyAsTheGeneralParser) {
    // One valid point, with no trailing comma because it is pasted in as the last member of its
    // route. It is the same in all the answers below, so only the JSON around it decides.
    const std::string line = R"("geometry":{"coordinates":[[2,1]]})";
    const std::string taken[] = {
        R"({"code":"Ok","routes":[{)" + line + "}]}",
        " \t\r\n{ \"code\" : \"Ok\" , \"routes\" : [ { " + line + " } ] } \n",
        R"({"c\u006fde":"\u004fk","\u0072outes":[{)" + line + "}]}",
        R"({"code":"Ok","name":"caf\u00e9 \ud83d\ude00 \"q\" \\ \/ \b\f\n\r\t","routes":[{)" +
            line + "}]}",
        "{\"code\":\"Ok\",\"name\":\"caf\xc3\xa9 \xf0\x9f\x98\x80\",\"routes\":[{" + line + "}]}",
        R"({"code":"Ok","n":[-0,0.5,1E+2,-1.25e-3,true,false,null,{},[]],"routes":[{)" + line +
            "}]}",
    };
    for (const auto& answer : taken)
        EXPECT_EQ(wandrel::server::read_road_line(answer).size(), 1u) << answer;

    // Lacks only the closing brace of the outer object, so the entries below can leave it open,
    // close it twice or add text after it.
    const std::string ok = R"({"code":"Ok","routes":[{)" + line + "}]";
    // Most faults sit in the unused member `n`, so skipped values must be checked as strictly as
    // the ones that are read. That includes 1e999, which is well formed but too large for a
    // double. In the last entry the 64 brackets lie inside the outer object, which makes 65
    // levels.
    const std::string refused[] = {
        "",
        ok,          // unclosed
        ok + "}}",   // text after the value
        ok + "} x",  //
        R"({"code":"Ok","n":01,"routes":[{)" + line + "}]}",
        R"({"code":"Ok","n":1.,"routes":[{)" + line + "}]}",
        R"({"code":"Ok","n":.5,"routes":[{)" + line + "}]}",
        R"({"code":"Ok","n":+1,"routes":[{)" + line + "}]}",
        R"({"code":"Ok","n":1e,"routes":[{)" + line + "}]}",
        R"({"code":"Ok","n":-,"routes":[{)" + line + "}]}",
        R"({"code":"Ok","n":1e999,"routes":[{)" + line + "}]}",
        R"({"code":"Ok","n":tru,"routes":[{)" + line + "}]}",
        R"({"code":"Ok","n":[1,],"routes":[{)" + line + "}]}",
        R"({"code":"Ok",,"routes":[{)" + line + "}]}",
        R"({"code":"Ok","n" 1,"routes":[{)" + line + "}]}",
        R"({code:"Ok","routes":[{)" + line + "}]}",
        R"({"code":"Ok","n":"\x","routes":[{)" + line + "}]}",
        R"({"code":"Ok","n":"\u12","routes":[{)" + line + "}]}",
        R"({"code":"Ok","n":"\ud83d","routes":[{)" + line + "}]}",  // lone surrogate
        R"({"code":"Ok","n":"\ude00","routes":[{)" + line + "}]}",
        "{\"code\":\"Ok\",\"n\":\"a\tb\",\"routes\":[{" + line + "}]}",              // raw control
        "{\"code\":\"Ok\",\"n\":\"\xc3\",\"routes\":[{" + line + "}]}",              // cut short
        "{\"code\":\"Ok\",\"n\":\"\xc0\xaf\",\"routes\":[{" + line + "}]}",          // overlong
        "{\"code\":\"Ok\",\"n\":\"\xed\xa0\x80\",\"routes\":[{" + line + "}]}",      // surrogate
        "{\"code\":\"Ok\",\"n\":\"\xf4\x90\x80\x80\",\"routes\":[{" + line + "}]}",  // > U+10FFFF
        R"({"code":"Ok","n":)" + std::string(64, '[') + std::string(64, ']') + R"(,"routes":[{)" +
            line + "}]}",  // deeper than the limit
    };
    for (const auto& answer : refused)
        EXPECT_THROW(wandrel::server::read_road_line(answer), wandrel::server::RoadRouteFailed)
            << answer;
}

}  // namespace
