// Place search and road routes against fake services on loopback.
#include <gtest/gtest.h>

#include <future>
#include <thread>

#include <boost/asio.hpp>
#include <nlohmann/json.hpp>

#include "backend/server/outside/http_client.hpp"
#include "backend/server/outside/place_search.hpp"
#include "fake_service.hpp"
#include "test_client.hpp"

namespace {

namespace asio = boost::asio;
using nlohmann::ordered_json;
using wandrel::server::ClientResponse;
using wandrel::server::HttpClient;
using wandrel::server::HttpClientError;
using wandrel::server::ServiceBase;
using namespace wandrel::testing;

// The service sends its coordinates as strings, and the second place has no type. Both must come
// out right in the reply, while "x" must not come out at all.
const std::string PARIS =
    R"([{"display_name":"Paris, France","lat":"48.8588897","lon":"2.320041","type":"city","x":1},)"
    R"({"display_name":"Paris, Texas","lat":"33.66","lon":"-95.55"}])";

// A server whose Nominatim and OSRM are the given fakes.
std::unique_ptr<TestServer> server_with(const FakeService* nominatim, const FakeService* osrm) {
    ::setenv("WANDREL_NOMINATIM_URL",
             nominatim ? (nominatim->url() + "/geo").c_str() : "http://127.0.0.1:1", 1);
    ::setenv("WANDREL_OSRM_URL", osrm ? osrm->url().c_str() : "http://127.0.0.1:1", 1);
    // The "/geo" put behind the fake's address shows in the recorded targets whether a path in the
    // configured address is kept in front of the service's own.
    return std::make_unique<TestServer>(true);
}

TEST(PlaceSearch, CoordinatesAreAnsweredWithoutTheService) {
    FakeService geo([](const std::string&) { return Scripted{200, "[]"}; });
    auto server = server_with(&geo, nullptr);
    struct Case {
        std::string q;
        std::string answer;  // empty: goes to the service
    };
    // An answer of "[]" for two blanks is also given without asking. "91,0" is out of range and
    // "1,2,3" has one number too many, so both are treated as ordinary text and sent on.
    const Case cases[] = {
        {"48.8566,%202.3522",
         R"([{"label":"48.856600, 2.352200","lat":48.8566,"lon":2.3522,"kind":"coords"}])"},
        {"48.8566;2.3522",
         R"([{"label":"48.856600, 2.352200","lat":48.8566,"lon":2.3522,"kind":"coords"}])"},
        {"90,180", R"([{"label":"90.000000, 180.000000","lat":90.0,"lon":180.0,"kind":"coords"}])"},
        {"-90,-180",
         R"([{"label":"-90.000000, -180.000000","lat":-90.0,"lon":-180.0,"kind":"coords"}])"},
        {"%20%20", "[]"},
        {"91,0", ""},
        {"1,2,3", ""},
        {"1e1,2", R"([{"label":"10.000000, 2.000000","lat":10.0,"lon":2.0,"kind":"coords"}])"},
    };
    std::size_t asked = 0;
    for (const auto& c : cases) {
        const Reply r = server->get("/api/search?q=" + c.q);
        EXPECT_EQ(r.status, 200) << c.q;
        if (c.answer.empty()) {
            // EXPECT_EQ evaluates each argument once, so the increment counts exactly one new
            // request for this row. The running total then also catches a later row that asks when
            // it should not.
            EXPECT_EQ(geo.requests().size(), ++asked) << c.q << " should go to the service";
        } else {
            EXPECT_EQ(r.body, c.answer) << c.q;
            EXPECT_EQ(geo.requests().size(), asked) << c.q << " should not go to the service";
        }
    }
    // "91,0" is the first row that goes out, hence request 0. Its comma is escaped, and without a
    // position there is no viewbox.
    EXPECT_EQ(geo.requests()[0].target,
              "/geo/search?q=91%2C0&format=jsonv2&limit=8&addressdetails=0");
}

TEST(PlaceSearch, AsksTheServiceOnceAndKeepsTheAnswer) {
    FakeService geo([](const std::string&) { return Scripted{200, PARIS}; });
    auto server = server_with(&geo, nullptr);
    const Reply first = server->get("/api/search?q=Paris&lat=48.8566&lon=2.3522");
    EXPECT_EQ(first.body,
              R"([{"label":"Paris, France","lat":48.8588897,"lon":2.320041,"kind":"city"},)"
              R"({"label":"Paris, Texas","lat":33.66,"lon":-95.55,"kind":""}])");
    // The blanks are trimmed and the case is folded before the cache is looked up, so " paris "
    // finds the answer for "Paris". The position differs as well, so it is not part of the key.
    EXPECT_EQ(server->get("/api/search?q=%20paris%20&lat=1&lon=1").body, first.body);
    ASSERT_EQ(geo.requests().size(), 1u) << "the second search comes from the cache";
    // The box reaches half a degree each way from the given position, as west, north, east, south.
    // 2.3522 - 0.5 is 1.8521999999999998 as a double and is sent with all its digits, so rounding
    // the numbers would change this target.
    EXPECT_EQ(geo.requests()[0].target,
              "/geo/"
              "search?q=Paris&format=jsonv2&limit=8&addressdetails=0&viewbox=1.8521999999999998%"
              "2C49.3566%2C2.8522%2C48.3566");
    EXPECT_EQ(geo.requests()[0].user_agent, "Wandrel/1.0 (personal location tool)");

    // Unicode lower-casing makes one key of both spellings; the query reaches
    // the service intact however many special characters it holds.
    server->get("/api/search?q=%C3%89COLE%20a%26b%23c%2Bd&lat=5");
    // This spelling differs from the one before in the case of five letters, and it brings no
    // position. It must be answered from the cache, leaving the count at two.
    server->get("/api/search?q=%C3%A9cole%20A%26B%23C%2BD");
    ASSERT_EQ(geo.requests().size(), 2u);
    EXPECT_EQ(geo.requests()[1].target,
              "/geo/search?q=%C3%89COLE%20a%26b%23c%2Bd&format=jsonv2&limit=8&addressdetails=0")
        << "lat without lon sends no box";
    // Both capital sigmas become "σ", also the one that ends the word, where Greek would write
    // "ς". Each character is thus lowered by itself, without looking at its neighbours.
    EXPECT_EQ(wandrel::server::unicode_lower("ÀÉÎ ΣΑΣ Жж"), "àéî σασ жж");
}

TEST(PlaceSearch, FailuresAnswer502AndAreNotKept) {
    struct Case {
        Scripted answer;
    };
    // Each answer is wrong in another way: a bad status around a valid list, text that is not
    // JSON, JSON that is not a list, and a place whose latitude is no number. One bad place makes
    // the whole search fail.
    for (const Scripted& answer :
         {Scripted{500, "[]"}, Scripted{200, "not json"}, Scripted{200, R"({"a":1})"},
          Scripted{200, R"([{"display_name":"x","lat":"north","lon":"1"}])"}}) {
        FakeService geo([answer](const std::string&) { return answer; });
        auto server = server_with(&geo, nullptr);
        // The same query is sent twice, so a failure kept in the cache would show as a single
        // request to the service.
        for (int i = 0; i < 2; ++i) {
            const Reply r = server->get("/api/search?q=somewhere");
            EXPECT_EQ(r.status, 502) << answer.body;
            EXPECT_TRUE(r.json()["detail"].get<std::string>().starts_with("Search unavailable: "))
                << r.body;
        }
        EXPECT_EQ(geo.requests().size(), 2u) << "a failure is not cached";
    }
    auto server = server_with(nullptr, nullptr);
    // A service that cannot be reached is a 502 like a bad answer, while a missing query or a
    // latitude that is no number is the caller's mistake and gets 422.
    EXPECT_EQ(server->get("/api/search?q=x").status, 502) << "service unreachable";
    EXPECT_EQ(server->get("/api/search").status, 422);
    EXPECT_EQ(server->get("/api/search?q=x&lat=abc").status, 422);
}

TEST(PlaceSearch, ReverseFallsBackToTheCoordinates) {
    // The status is 404 but the name is there, and the name is used: what counts is whether the
    // answer holds a display_name, not its status. The other fake is the reverse case, a 200
    // without a name.
    FakeService named([](const std::string&) {
        return Scripted{404, R"({"display_name":"Tour Eiffel"})"};
    });
    FakeService empty([](const std::string&) {
        return Scripted{200, R"({"error":"Unable to geocode"})"};
    });
    for (auto* geo : {&named, &empty}) {
        auto server = server_with(geo, nullptr);
        const Reply r = server->get("/api/reverse?lat=48.8566&lon=2.3522");
        EXPECT_EQ(r.status, 200);
        // The fallback label has five decimals, where the search for typed coordinates writes six.
        EXPECT_EQ(r.body, geo == &named ? R"({"label":"Tour Eiffel"})"
                                        : R"({"label":"48.85660, 2.35220"})");
        EXPECT_EQ(geo->requests().back().target,
                  "/geo/reverse?lat=48.8566&lon=2.3522&format=jsonv2&zoom=17");
    }
    auto server = server_with(nullptr, nullptr);
    // With no service at all the label is still made from the coordinates. A small number must
    // come out in plain decimals, as 0.00001 and not as 1e-05.
    EXPECT_EQ(server->get("/api/reverse?lat=1e-5&lon=-0.5").body,
              R"({"label":"0.00001, -0.50000"})");
    EXPECT_EQ(server->get("/api/reverse?lat=1").status, 422);
}

// Three points, longitude first. The last one, 48.8583, 2.2946, is a little off the second stop
// used below, so a test can tell the end of the line from the stop itself.
const std::string OSRM_OK =
    R"({"code":"Ok","routes":[{"geometry":{"coordinates":[[2.3522,48.8566],[2.3,48.86],[2.2946,48.8583]]}}]})";

TEST(RoadRoutes, SnapsToRoadsAndRecordsWhereTheLineEnds) {
    FakeService osrm([](const std::string&) { return Scripted{200, OSRM_OK}; });
    auto server = server_with(nullptr, &osrm);
    const std::string stops =
        R"("points":[{"lat":48.8566,"lon":2.3522},{"lat":48.8584,"lon":2.2945,"label":"Eiffel"}])";
    const Reply r = server->post(
        "/api/route", "{" + stops + R"(,"speed":5,"follow_roads":true,"profile":"car"})");
    // The reply turns each pair round to [lat, lon] and gives the road line, not the two stops
    // that were sent.
    EXPECT_EQ(r.body, R"({"ok":true,"points":[[48.8566,2.3522],[48.86,2.3],[48.8583,2.2946]]})");
    // "car" is sent as "driving", and the stops go out with the longitude first.
    EXPECT_EQ(osrm.requests()[0].target,
              "/route/v1/driving/"
              "2.3522,48.8566;2.2945,48.8584?overview=full&geometries=geojson&steps=false");
    // The history takes the place from the end of the road line, 48.8583, but the label from the
    // last stop, whose own latitude was 48.8584.
    const ordered_json entry = server->get("/api/store").json()["history"][0];
    EXPECT_EQ(entry["lat"], 48.8583);
    EXPECT_EQ(entry["label"], "Eiffel");
    EXPECT_EQ(server->get("/api/state").json()["mover"]["mode"], "route");

    struct Profile {
        std::string given, sent;
    };
    // "car" is the word that gives "driving"; "driving" itself is not known here and falls back to
    // "foot", as does an empty profile.
    for (const auto& p :
         {Profile{"driving", "foot"}, Profile{"bike", "bike"}, Profile{"", "foot"}}) {
        server->post(
            "/api/preview_route",
            R"({"points":[{"lat":1,"lon":0.00001},{"lat":2,"lon":3}],"speed":1,"follow_roads":true,"profile":")" +
                p.given + R"("})");
        // The numbers are written in their shortest form: 0.00001 goes out as 1e-05, and a whole
        // number keeps a ".0". A change in number formatting shows here first.
        EXPECT_EQ(osrm.requests().back().target,
                  "/route/v1/" + p.sent +
                      "/1e-05,1.0;3.0,2.0?overview=full&geometries=geojson&steps=false");
    }
}

// Times given for the stops pace the whole road line between them; the
// stops are found at its ends.
TEST(RoadRoutes, StopTimesPaceTheRoadLine) {
    FakeService osrm([](const std::string&) { return Scripted{200, OSRM_OK}; });
    auto server = server_with(nullptr, &osrm);
    const Reply r = server->post(
        "/api/route",
        R"({"points":[{"lat":48.8566,"lon":2.3522},{"lat":48.8584,"lon":2.2945}],"speed":5,)"
        R"("follow_roads":true,"times":[100,3700],"time_scale":2,"wait_s":30,"loop":true})");
    ASSERT_EQ(r.status, 200u) << r.body;
    const ordered_json mover = server->get("/api/state").json()["mover"];
    // The times span 3700 - 100 = 3600 s, and a time scale of 2 halves that to 1800. Neither the
    // speed of 5 nor the 30 s wait enters the figure.
    EXPECT_EQ(mover["eta_s"], 1800) << "an hour's track played twice as fast";
    EXPECT_EQ(mover["time_scale"], 2.0);
    // The member is present because a wait was asked for, and null because no wait is running at
    // this moment.
    EXPECT_TRUE(mover["waiting"].is_null());
    EXPECT_EQ(mover["route"].size(), 3u);
}

TEST(RoadRoutes, FailuresSayWhatWentWrong) {
    const std::string fetch =
        "Couldn't fetch a road route (no internet, or the routing service is busy). Turn off "
        "'Follow roads' to "
        "move in straight lines instead.";
    struct Case {
        Scripted answer;
        std::string error;
    };
    // Three kinds of failure have three texts. An answer whose code is not "Ok", or is missing,
    // means no route; a bad status or text that is not JSON means the fetch failed, even when the
    // body says "Ok"; and an "Ok" without a usable line could not be read.
    const Case cases[] = {
        {{200, R"({"code":"NoRoute","routes":[]})"},
         "Couldn't find a road route between those points."},
        {{200, R"({"routes":[]})"}, "Couldn't find a road route between those points."},
        {{429, R"({"code":"Ok"})"}, fetch},
        {{503, "busy"}, fetch},
        {{200, "<html>"}, fetch},
        {{200, R"({"code":"Ok","routes":[]})"},
         "The routing service sent a road route that could not be read."},
        {{200, R"({"code":"Ok","routes":[{"geometry":{"coordinates":[[1]]}}]})"},
         "The routing service sent a road route that could not be read."},
    };
    for (const auto& c : cases) {
        FakeService osrm([answer = c.answer](const std::string&) { return answer; });
        auto server = server_with(nullptr, &osrm);
        const Reply r = server->post(
            "/api/route",
            R"({"points":[{"lat":1,"lon":2},{"lat":3,"lon":4}],"speed":1,"follow_roads":true})");
        EXPECT_EQ(r.status, 400) << c.answer.body;
        EXPECT_EQ(r.json()["error"], c.error) << c.answer.body;
        // The history is written only for a route that started, so a failed one must leave it
        // empty.
        EXPECT_TRUE(server->get("/api/store").json()["history"].empty());
    }
}

TEST(RoadRoutes, StraightRoutesNeedTwoStops) {
    auto server = server_with(nullptr, nullptr);
    const Reply two = server->post(
        "/api/route",
        R"({"points":[{"lat":1,"lon":2},{"lat":3,"lon":4,"label":""}],"speed":1,"loop":true})");
    EXPECT_EQ(two.body, R"({"ok":true,"points":[[1.0,2.0],[3.0,4.0]]})");
    // An empty label counts as none, and the history then gets the fixed text "Route end".
    EXPECT_EQ(server->get("/api/store").json()["history"][0]["label"], "Route end");
    EXPECT_EQ(server->get("/api/state").json()["mover"]["loop"], true);

    // One stop is refused for playing, with no new history entry, but a preview simply gives it
    // back. The missing speed in the last request is refused before any of this matters.
    const Reply one = server->post("/api/route", R"({"points":[{"lat":1,"lon":2}],"speed":1})");
    EXPECT_EQ(one.json()["error"], "A route needs at least two stops.");
    EXPECT_EQ(server->get("/api/store").json()["history"].size(), 1u);
    EXPECT_EQ(
        server->post("/api/preview_route", R"({"points":[{"lat":1,"lon":2}],"speed":1})").body,
        R"({"ok":true,"points":[[1.0,2.0]]})");
    EXPECT_EQ(server->post("/api/preview_route", R"({"points":[{"lat":1,"lon":2}]})").status, 422);
}

// The client straight on a loop of the test's own.
class ClientTest : public ::testing::Test {
  protected:
    // Runs one coroutine on the test's own loop and blocks until the loop has no work left. Its
    // result is returned and its exception thrown again here, so tests can use EXPECT_THROW around
    // it. Whatever else is pending on the loop, such as a timer, keeps this call from returning.
    template <typename T>
    T run(asio::awaitable<T> op) {
        std::exception_ptr failure;
        std::optional<T> result;
        asio::co_spawn(io, std::move(op), [&](std::exception_ptr e, T value) {
            failure = e;
            if (!e)
                result.emplace(std::move(value));
        });
        // A loop that has run out of work stays stopped. Without the restart a second call would
        // return at once and leave the result empty.
        io.restart();
        io.run();
        if (failure)
            std::rethrow_exception(failure);
        // The handler filled the result, since no failure was thrown above, so reading it is
        // valid.
        return std::move(*result);
    }
    asio::io_context io;
};

TEST_F(ClientTest, ChecksCertificatesAndTheirNames) {
    const TestPki right = make_test_pki("localhost");
    const TestPki wrong_name = make_test_pki("elsewhere.example");
    FakeService good(
        [](const std::string&) {
            return Scripted{200, "{}"};
        },
        right.server_cert_pem, right.server_key_pem);
    FakeService misnamed(
        [](const std::string&) {
            return Scripted{200, "{}"};
        },
        wrong_name.server_cert_pem, wrong_name.server_key_pem);
    // The address uses the name "localhost", because that is what the certificate is checked
    // against. Its trailing slash must not be doubled when "/x?y=1" is joined to it.
    auto base = [](const FakeService& s) {
        return ServiceBase::parse("https://localhost:" + std::to_string(s.port()) + "/osrm/");
    };
    // Both authorities are trusted, so the second fake can be refused only for the name in its
    // certificate. The plain client below trusts neither and must refuse even the right name.
    HttpClient trusting(io.get_executor(), {.extra_ca_pem = right.ca_pem + wrong_name.ca_pem});
    EXPECT_EQ(run(trusting.get(base(good), "/x?y=1")).body, "{}");
    EXPECT_EQ(good.requests().back().target, "/osrm/x?y=1");
    EXPECT_THROW(run(trusting.get(base(misnamed), "/x")), HttpClientError)
        << "a certificate for another name";
    HttpClient plain(io.get_executor());
    EXPECT_THROW(run(plain.get(base(good), "/x")), HttpClientError) << "an authority nobody trusts";
}

TEST_F(ClientTest, ReusesConnectionsAndGivesUpOnASilentService) {
    FakeService fast([](const std::string&) { return Scripted{200, "ok"}; });
    FakeService silent([](const std::string&) { return Scripted{.hang = true}; });
    // The short limit keeps the wait for the silent service to about 300 ms.
    HttpClient client(io.get_executor(), {.phase_limit = std::chrono::milliseconds(300)});
    const auto fast_base = ServiceBase::parse(fast.url());
    run(client.get(fast_base, "/a"));
    run(client.get(fast_base, "/b"));
    EXPECT_EQ(fast.requests().size(), 2u);

    // While the silent service is awaited, the loop goes on with other work.
    int ticks = 0;
    bool waiting = true;
    asio::steady_timer ticker(io);
    // Each turn sets the timer again, so it counts roughly every 10 ms for as long as the loop is
    // free. If the client blocked the loop, the count would stand still.
    std::function<void()> tick = [&] {
        ticker.expires_after(std::chrono::milliseconds(10));
        ticker.async_wait([&](boost::system::error_code ec) {
            if (!ec && waiting && ++ticks)
                tick();
        });
    };
    tick();
    std::optional<HttpClientError> failure;
    // The coroutine uses the lambda's captures after its first suspension, so the lambda must
    // outlive it. It does: the temporary lives until the end of the statement, and run returns
    // only when the coroutine is done.
    run([&]() -> asio::awaitable<bool> {
        try {
            co_await client.get(ServiceBase::parse(silent.url()), "/never");
        } catch (const HttpClientError& e) {
            failure = e;
        }
        // Without this the timer would set itself again for ever and run would not return.
        waiting = false;
        ticker.cancel();
        co_return true;
    }());
    ASSERT_TRUE(failure) << "a silent service must fail";
    EXPECT_TRUE(failure->timed_out) << failure->what();
    // 300 ms leaves room for about 30 ticks; asking for 5 allows for a slow machine.
    EXPECT_GE(ticks, 5) << "the loop was blocked while waiting";
}

// The signing request of the device library goes through this POST.
TEST_F(ClientTest, PostsOverPlainAndSecureConnections) {
    const TestPki pki = make_test_pki("localhost");
    // The same script serves both fakes: a target that ends in "fail" gets a 500, all others a
    // 200.
    auto script = [](const std::string& target) {
        return target.ends_with("fail") ? Scripted{500, "busy"}
                                        : Scripted{200, "STATUS=0&MESSAGE=SUCCESS"};
    };
    FakeService plain(script);
    FakeService secure(script, pki.server_cert_pem, pki.server_key_pem);
    HttpClient client(io.get_executor(), {.extra_ca_pem = pki.ca_pem});
    const wandrel::server::ClientHeaders headers{{"User-Agent", "InetURL/1.0"},
                                                 {"Cache-Control", "no-cache"}};
    struct Case {
        FakeService& service;
        std::string url, target;
        unsigned status;
    };
    const std::string secure_url = "https://localhost:" + std::to_string(secure.port());
    // Besides plain paths, the rows cover a slash at the end of a query, which must stay, and
    // addresses without a path, which get "/" in front of the query or by itself. The 500 comes
    // back as a response; nothing is thrown for it.
    const Case cases[] = {
        {plain, plain.url() + "/TSS/controller?action=2", "/TSS/controller?action=2", 200},
        {plain, plain.url() + "/a/?x=1/", "/a/?x=1/", 200},  // the path exactly as given
        {plain, plain.url() + "?x=1", "/?x=1", 200},
        {plain, plain.url() + "/fail", "/fail", 500},  // a status is an answer
        {secure, secure_url + "/TSS/controller?action=2", "/TSS/controller?action=2", 200},
        {secure, secure_url, "/", 200},
    };
    for (const Case& c : cases) {
        const ClientResponse r =
            run(client.post(c.url, "text/xml; charset=\"utf-8\"", "<plist/>", headers));
        EXPECT_EQ(r.status, c.status) << c.url;
        EXPECT_EQ(r.body, c.status == 200 ? "STATUS=0&MESSAGE=SUCCESS" : "busy") << c.url;
        // The last recorded request belongs to this row, because run has waited for its answer.
        const Recorded sent = c.service.requests().back();
        EXPECT_EQ(sent.method, "POST") << c.url;
        EXPECT_EQ(sent.target, c.target) << c.url;
        EXPECT_EQ(sent.body, "<plist/>") << c.url;
        EXPECT_EQ(sent.user_agent, "InetURL/1.0") << "the caller's header replaces the client's";
    }
    EXPECT_EQ(plain.requests().size(), 4u);
    // The port is not the usual one for HTTP, so the Host header must name it.
    EXPECT_EQ(plain.requests()[0].host, "127.0.0.1:" + std::to_string(plain.port()));

    // A worker thread of the device library may await it; the request still
    // runs on the client's loop.
    asio::thread_pool worker(1);
    // The coroutine is started on the pool's thread while the client belongs to io. The future
    // lets another thread wait for the outcome.
    auto asked = asio::co_spawn(worker, client.post(plain.url() + "/w", "text/plain", "w"),
                                asio::use_future);
    // The loop might start before the worker has handed it any work, and would then return at
    // once. The guard keeps it running until the answer is there.
    auto busy = asio::make_work_guard(io);
    // The guard is let go only after the future is ready, and from the loop itself through post,
    // so run ends once the request is finished.
    std::thread waiter([&] {
        asked.wait();
        asio::post(io, [&] { busy.reset(); });
    });
    io.restart();
    io.run();
    waiter.join();
    EXPECT_EQ(asked.get().status, 200u);
    // No headers were passed this time, so the client's own User-Agent is sent.
    EXPECT_EQ(plain.requests().back().user_agent, "Wandrel/1.0 (personal location tool)");
    EXPECT_EQ(plain.requests().back().body, "w");

    // An unknown scheme, no scheme and an empty host are reported with the same error type as a
    // failed request.
    for (const std::string bad : {"ftp://127.0.0.1/x", "127.0.0.1/x", "http:///x"})
        EXPECT_THROW(run(client.post(bad, "text/plain", "")), HttpClientError) << bad;
}

TEST_F(ClientTest, PostGivesUpOnASilentService) {
    FakeService silent([](const std::string&) { return Scripted{.hang = true}; });
    HttpClient client(io.get_executor(), {.phase_limit = std::chrono::milliseconds(200)});
    std::optional<HttpClientError> failure;
    try {
        run(client.post(silent.url() + "/TSS/controller?action=2", "text/xml", "<plist/>"));
    } catch (const HttpClientError& e) {
        failure = e;
    }
    ASSERT_TRUE(failure);
    EXPECT_TRUE(failure->timed_out) << failure->what();
    // The fake has recorded the one request, so it did arrive and only its answer was missing; a
    // repeat would show as a second entry.
    EXPECT_EQ(silent.requests().size(), 1u) << "a time-out is not sent again";
}

TEST(ServiceAddresses, ParseSchemeHostPortAndPrefix) {
    // Without a port in the address, https gives 443, and no path gives an empty prefix.
    const auto a = ServiceBase::parse("https://router.project-osrm.org");
    EXPECT_TRUE(a.tls);
    EXPECT_EQ(a.host, "router.project-osrm.org");
    EXPECT_EQ(a.port, 443);
    EXPECT_EQ(a.prefix, "");
    // The slash at the end is dropped, so a target that starts with "/" can be put straight behind
    // the prefix.
    const auto b = ServiceBase::parse("http://127.0.0.1:5000/routed-foot/");
    EXPECT_FALSE(b.tls);
    EXPECT_EQ(b.port, 5000);
    EXPECT_EQ(b.prefix, "/routed-foot");
    // The brackets only set the IPv6 address apart from the port and are not part of the host.
    EXPECT_EQ(ServiceBase::parse("http://[::1]:81").host, "::1");
    EXPECT_THROW(ServiceBase::parse("ftp://x"), std::invalid_argument);
}

}  // namespace
