#include "app.hpp"

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <optional>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <nlohmann/json.hpp>

#include "backend/common/json_text.hpp"
#include "backend/common/log.hpp"
#include "backend/device/bridge.hpp"
#include "backend/device/imobiledevice_library.hpp"
#include "backend/device/personalization.hpp"
#include "backend/motion/mover.hpp"
#include "backend/server/http_client.hpp"
#include "backend/server/http_server.hpp"
#include "backend/server/place_search.hpp"
#include "backend/server/records.hpp"
#include "backend/server/road_routes.hpp"
#include "backend/server/store.hpp"

namespace wandrel::server {

namespace asio = boost::asio;
namespace fs = std::filesystem;
using asio::awaitable;
using device::Bridge;
using motion::Mover;
using nlohmann::ordered_json;

namespace {

constexpr logging::Logger server_log{"wandrel"};

constexpr FieldSpec JOY_REQ[] = {{"speed", FieldType::number, true}};
constexpr FieldSpec STEER_REQ[] = {{"heading", FieldType::number, false},
                                   {"active", FieldType::boolean, true},
                                   {"speed", FieldType::number, false}};
constexpr FieldSpec SPEED_REQ[] = {{"speed", FieldType::number, true}};
constexpr FieldSpec PAUSE_REQ[] = {{"paused", FieldType::boolean, true}};
constexpr FieldSpec REALISM_REQ[] = {{"realism", FieldType::number, true}};
constexpr FieldSpec FAV_REQ[] = {{"lat", FieldType::number, true},
                                 {"lon", FieldType::number, true},
                                 {"label", FieldType::text, true}};
constexpr FieldSpec SAVED_ROUTE[] = {{"name", FieldType::text, true},
                                     {"points", FieldType::stops, true}};

constexpr FieldSpec ROUTE_REQ[] = {{"points", FieldType::stops, true},
                                   {"speed", FieldType::number, true},
                                   {"loop", FieldType::boolean, false},
                                   {"follow_roads", FieldType::boolean, false},
                                   {"profile", FieldType::text, false}};

constexpr double MAX_REALISM = 5.0;

// The outside services' base addresses, read once at set-up.
ServiceBase service_setting(const char* name, const char* fallback) {
    const char* value = std::getenv(name);
    return ServiceBase::parse(value && *value ? value : fallback);
}

double unix_now() {
    return std::chrono::duration<double>(std::chrono::system_clock::now().time_since_epoch())
        .count();
}

HttpResponse json_answer(const ordered_json& value, unsigned status = 200) {
    return {status, "application/json", write_json(value)};
}

HttpResponse ok() {
    return json_answer({{"ok", true}});
}

// The error envelope: a failure the user should read.
HttpResponse _err(const std::exception& e) {
    return json_answer({{"ok", false}, {"error", e.what()}}, 400);
}

// The truth of a JSON value: null, false, 0, "" and empty containers are false.
bool truth(const ordered_json& v) {
    if (v.is_null())
        return false;
    if (v.is_boolean())
        return v.get<bool>();
    if (v.is_number())
        return v.get<double>() != 0;
    if (v.is_string() || v.is_array() || v.is_object())
        return !v.empty();
    return true;
}

std::optional<double> number_or_null(const ordered_json& v) {
    return v.is_null() ? std::nullopt : std::optional<double>(v.get<double>());
}

awaitable<void> _demo_setter(double, double) {
    asio::steady_timer wait(co_await asio::this_coro::executor, std::chrono::milliseconds(10));
    co_await wait.async_wait(asio::use_awaitable);
}

}  // namespace

fs::path find_root() {
    if (const char* env = std::getenv("WANDREL_ROOT"); env && *env)
        return fs::path(env);
    std::error_code ec;
    const fs::path exe = fs::canonical("/proc/self/exe", ec);
    if (!ec) {
        for (fs::path dir = exe.parent_path(); !dir.empty() && dir != dir.root_path();
             dir = dir.parent_path()) {
            if (fs::exists(dir / "frontend" / "index.html", ec))
                return dir;
            if (fs::exists(dir / "share" / "wandrel" / "frontend", ec))
                return dir / "share" / "wandrel";
        }
    }
    return fs::current_path();
}

struct App::Impl {
    explicit Impl(const std::vector<std::string>& raw_args);

    // Set-up, in order.
    fs::path ROOT;
    fs::path STATIC;
    fs::path DATA;
    bool DEMO = false;
    std::optional<Store> store;
    asio::io_context io{1};
    Router router;
    std::unique_ptr<Bridge> bridge;
    std::vector<std::shared_ptr<WsPeer>> clients;
    std::unique_ptr<Mover> mover;
    std::unique_ptr<HttpServer> server;
    std::unique_ptr<HttpClient> _http;
    std::unique_ptr<PlaceSearch> search;
    ServiceBase osrm;
    bool stopping = false;

    std::string full_state() const;
    std::shared_ptr<const std::string> state_message() const;
    void broadcast();
    void drop_client(const std::shared_ptr<WsPeer>& peer);
    void forget_position();
    void on_ws_message(const std::shared_ptr<WsPeer>& peer, std::string_view text);
    awaitable<void> _shutdown();

    using Member = awaitable<HttpResponse> (Impl::*)(HttpRequest&);
    void route(const char* method, const char* path, Member handler);
    awaitable<HttpResponse> guarded(Member handler, HttpRequest& req);

    awaitable<HttpResponse> api_state(HttpRequest&);
    awaitable<HttpResponse> api_devices(HttpRequest&);
    awaitable<HttpResponse> api_connect(HttpRequest&);
    awaitable<HttpResponse> api_disconnect(HttpRequest&);
    awaitable<HttpResponse> api_teleport(HttpRequest&);
    awaitable<HttpResponse> api_restore(HttpRequest&);
    awaitable<HttpResponse> api_joystick(HttpRequest&);
    awaitable<HttpResponse> api_steer(HttpRequest&);
    awaitable<HttpResponse> api_speed(HttpRequest&);
    awaitable<HttpResponse> api_pause(HttpRequest&);
    awaitable<HttpResponse> api_stop(HttpRequest&);
    awaitable<HttpResponse> api_realism(HttpRequest&);
    awaitable<HttpResponse> api_store(HttpRequest&);
    awaitable<HttpResponse> api_fav_add(HttpRequest&);
    awaitable<HttpResponse> api_fav_del(HttpRequest&);
    awaitable<HttpResponse> api_route_save(HttpRequest&);
    awaitable<HttpResponse> api_route_del(HttpRequest&);
    awaitable<HttpResponse> api_history_clear(HttpRequest&);
    HttpResponse add_first(const char* list_name, const char* key, RecordSpec fields,
                           const std::string& body);
    HttpResponse delete_at(const char* list_name, const std::string& idx_text);
    awaitable<HttpResponse> api_search(HttpRequest& r) { return search->api_search(r); }
    awaitable<HttpResponse> api_reverse(HttpRequest& r) { return search->api_reverse(r); }
    awaitable<HttpResponse> api_route(HttpRequest&);
    awaitable<HttpResponse> api_preview_route(HttpRequest&);
    awaitable<std::vector<motion::Coord>> route_points(const ordered_json& body);
};

App::Impl::Impl(const std::vector<std::string>& raw_args) {
    logging::set_threshold(logging::Level::info);
    ROOT = find_root();
    STATIC = ROOT / "frontend";
    DATA = _data_dir();
    DEMO = std::find(raw_args.begin(), raw_args.end(), "--demo") != raw_args.end();
    store.emplace(DATA / "store.json");
    store->load_store();
    const char* signing = std::getenv("WANDREL_SIGNING_URL");
    bridge = std::make_unique<Bridge>(
        io.get_executor(), device::make_imobiledevice_library(
                               DATA / "DeveloperDiskImages",
                               signing && *signing ? signing : device::DEFAULT_SIGNING_URL,
                               DATA / "host-id"));
    motion::Setter setter = _demo_setter;
    if (!DEMO)
        setter = [this](double lat, double lon) { return bridge->set_location(lat, lon); };
    mover = std::make_unique<Mover>(io.get_executor(), std::move(setter),
                                    [this](const ordered_json&) { broadcast(); });

    route("GET", "/api/state", &Impl::api_state);
    route("GET", "/api/devices", &Impl::api_devices);
    route("POST", "/api/connect", &Impl::api_connect);
    route("POST", "/api/disconnect", &Impl::api_disconnect);
    route("POST", "/api/teleport", &Impl::api_teleport);
    route("POST", "/api/restore", &Impl::api_restore);
    route("POST", "/api/joystick", &Impl::api_joystick);
    route("POST", "/api/steer", &Impl::api_steer);
    route("POST", "/api/speed", &Impl::api_speed);
    route("POST", "/api/pause", &Impl::api_pause);
    route("POST", "/api/stop", &Impl::api_stop);
    route("POST", "/api/realism", &Impl::api_realism);
    route("GET", "/api/store", &Impl::api_store);
    route("POST", "/api/favourites", &Impl::api_fav_add);
    route("DELETE", "/api/favourites/{idx}", &Impl::api_fav_del);
    route("POST", "/api/routes", &Impl::api_route_save);
    route("DELETE", "/api/routes/{idx}", &Impl::api_route_del);
    route("DELETE", "/api/history", &Impl::api_history_clear);
    _http = std::make_unique<HttpClient>(io.get_executor());
    search = std::make_unique<PlaceSearch>(
        *_http, service_setting("WANDREL_NOMINATIM_URL", "https://nominatim.openstreetmap.org"));
    osrm = service_setting("WANDREL_OSRM_URL", "https://router.project-osrm.org");
    route("GET", "/api/search", &Impl::api_search);
    route("GET", "/api/reverse", &Impl::api_reverse);
    route("POST", "/api/route", &Impl::api_route);
    route("POST", "/api/preview_route", &Impl::api_preview_route);

    WsHandlers ws;
    ws.opened = [this](const std::shared_ptr<WsPeer>& peer) {
        clients.push_back(peer);
        if (!peer->send(state_message()))
            drop_client(peer);
    };
    ws.message = [this](const std::shared_ptr<WsPeer>& peer, std::string_view text) {
        on_ws_message(peer, text);
    };
    ws.closed = [this](const std::shared_ptr<WsPeer>& peer) { drop_client(peer); };
    server = std::make_unique<HttpServer>(io, router, std::move(ws),
                                          HttpServerOptions{.static_root = STATIC.string()});
}

void App::Impl::route(const char* method, const char* path, Member handler) {
    router.add(method, path, [this, handler](HttpRequest& req) { return guarded(handler, req); });
}

// A request that does not fit its record is refused before the handler acts.
awaitable<HttpResponse> App::Impl::guarded(Member handler, HttpRequest& req) {
    std::string refusal;
    try {
        co_return co_await (this->*handler)(req);
    } catch (const ValidationError& e) {
        refusal = e.what();
    }
    co_return json_answer({{"detail", refusal}}, 422);
}

// The state document, written straight as text: it goes out on every tick.
std::string App::Impl::full_state() const {
    std::string out;
    out.reserve(1024);
    JsonObjectText doc(out);
    doc.member("demo", DEMO);
    {
        JsonObjectText device(doc.key("device"));
        auto text_or_null = [&](const char* name, const std::optional<std::string>& v) {
            if (v)
                device.member(name, *v);
            else
                device.member_null(name);
        };
        if (DEMO) {
            device.member("status", "connected");
            device.member_null("error");
            device.member("udid", "demo");
            device.member("ios", "demo");
        } else {
            const auto& session = bridge->session;
            device.member("status", bridge->status);
            text_or_null("error", bridge->error);
            text_or_null("udid", session ? std::optional(session->udid) : std::nullopt);
            text_or_null("ios", session ? std::optional(session->ios) : std::nullopt);
        }
        device.close();
    }
    mover->write_snapshot(doc.key("mover"));
    {
        JsonObjectText presets(doc.key("presets"));
        for (const auto& p : motion::SPEED_PRESETS)
            presets.member(p.name, p.mps);
        presets.close();
    }
    doc.member("ts", unix_now());
    doc.close();
    return out;
}

std::shared_ptr<const std::string> App::Impl::state_message() const {
    auto text = std::make_shared<std::string>("{\"type\":\"state\",\"state\":");
    *text += full_state();
    *text += '}';
    return text;
}

// Builds the text once and queues it for every client; never waits.
void App::Impl::broadcast() {
    if (clients.empty())
        return;
    const auto message = state_message();
    for (const auto& peer : std::vector(clients))
        if (!peer->send(message))
            drop_client(peer);
}

void App::Impl::drop_client(const std::shared_ptr<WsPeer>& peer) {
    std::erase(clients, peer);
}

void App::Impl::on_ws_message(const std::shared_ptr<WsPeer>& peer, std::string_view text) {
    const ordered_json msg = ordered_json::parse(text, nullptr, /*allow_exceptions=*/false);
    if (!msg.is_object())
        return;
    const auto type = msg.find("type");
    if (type == msg.end() || !type->is_string())
        return;
    if (*type == "steer") {
        const ordered_json heading = msg.value("heading", ordered_json(nullptr));
        const ordered_json speed = msg.value("speed", ordered_json(nullptr));
        // Anything but a number or null here is not a steer the protocol knows.
        if (!(heading.is_null() || heading.is_number()) || !(speed.is_null() || speed.is_number()))
            return;
        mover->steer(number_or_null(heading), truth(msg.value("active", ordered_json(nullptr))),
                     number_or_null(speed));
    } else if (*type == "ping") {
        if (!peer->send(state_message()))
            drop_client(peer);
    }
}

awaitable<HttpResponse> App::Impl::api_state(HttpRequest&) {
    co_return HttpResponse{200, "application/json", full_state()};
}

awaitable<HttpResponse> App::Impl::api_devices(HttpRequest&) {
    if (DEMO) {
        co_return json_answer(ordered_json::array(
            {device::DeviceInfo{"demo", "Demo iPhone", "demo", "", "USB"}.as_dict()}));
    }
    std::optional<HttpResponse> failed;
    try {
        ordered_json list = ordered_json::array();
        for (const auto& d : co_await bridge->list_devices())
            list.push_back(d.as_dict());
        co_return json_answer(list);
    } catch (const std::exception& e) {
        failed = _err(e);
    }
    co_return *failed;
}

awaitable<HttpResponse> App::Impl::api_connect(HttpRequest& req) {
    ordered_json body =
        req.body.empty() ? ordered_json(nullptr) : ordered_json::parse(req.body, nullptr, false);
    if (body.is_discarded())
        throw ValidationError("body: not valid JSON");
    if (body.is_null())
        body = ordered_json::object();
    if (!body.is_object())
        throw ValidationError("body: a JSON object is required");
    if (DEMO) {
        broadcast();
        co_return json_answer(
            {{"ok", true},
             {"device", {{"udid", "demo"}, {"name", "Demo iPhone"}, {"ios", "demo"}}}});
    }
    std::optional<std::string> udid;
    if (const auto it = body.find("udid"); it != body.end() && it->is_string())
        udid = it->get<std::string>();
    std::optional<HttpResponse> failed;
    try {
        broadcast();
        const device::DeviceInfo info = co_await bridge->connect(udid);
        broadcast();
        co_return json_answer({{"ok", true}, {"device", info.as_dict()}});
    } catch (const std::exception& e) {
        failed = _err(e);
    }
    broadcast();
    co_return *failed;
}

// After a disconnect or a restore the Mover knows no position any more;
// it does not report these writes, so the state goes out from here.
void App::Impl::forget_position() {
    mover->position.reset();
    mover->mode = "idle";
    broadcast();
}

awaitable<HttpResponse> App::Impl::api_disconnect(HttpRequest&) {
    co_await mover->stop();
    if (!DEMO)
        co_await bridge->disconnect();
    forget_position();
    co_return ok();
}

awaitable<HttpResponse> App::Impl::api_teleport(HttpRequest& req) {
    const ordered_json place = validate_body(req.body, LAT_LON);
    std::optional<HttpResponse> failed;
    try {
        const double lat = place["lat"], lon = place["lon"];
        co_await mover->teleport(lat, lon);
        store->_history_push(lat, lon,
                             place["label"].is_null()
                                 ? std::nullopt
                                 : std::optional<std::string>(place["label"].get<std::string>()));
        co_return ok();
    } catch (const std::exception& e) {
        failed = _err(e);
    }
    co_return *failed;
}

awaitable<HttpResponse> App::Impl::api_restore(HttpRequest&) {
    co_await mover->stop();
    if (!DEMO) {
        std::optional<HttpResponse> failed;
        try {
            co_await bridge->clear_location();
        } catch (const std::exception& e) {
            failed = _err(e);
        }
        if (failed)
            co_return *failed;
    }
    forget_position();
    co_return ok();
}

awaitable<HttpResponse> App::Impl::api_joystick(HttpRequest& req) {
    const ordered_json joy = validate_body(req.body, JOY_REQ);
    std::optional<HttpResponse> failed;
    try {
        co_await mover->start_joystick(joy["speed"].get<double>());
        co_return ok();
    } catch (const std::exception& e) {
        failed = _err(e);
    }
    co_return *failed;
}

awaitable<HttpResponse> App::Impl::api_steer(HttpRequest& req) {
    const ordered_json steer = validate_body(req.body, STEER_REQ);
    mover->steer(number_or_null(steer["heading"]), steer["active"].get<bool>(),
                 number_or_null(steer["speed"]));
    co_return ok();
}

awaitable<HttpResponse> App::Impl::api_speed(HttpRequest& req) {
    const ordered_json speed = validate_body(req.body, SPEED_REQ);
    mover->set_speed(speed["speed"].get<double>());
    broadcast();
    co_return ok();
}

awaitable<HttpResponse> App::Impl::api_pause(HttpRequest& req) {
    const ordered_json pause = validate_body(req.body, PAUSE_REQ);
    mover->set_paused(pause["paused"].get<bool>());
    co_return ok();
}

awaitable<HttpResponse> App::Impl::api_stop(HttpRequest&) {
    co_await mover->stop();
    co_return ok();
}

awaitable<HttpResponse> App::Impl::api_realism(HttpRequest& req) {
    const ordered_json body = validate_body(req.body, REALISM_REQ);
    const double realism = std::clamp(body["realism"].get<double>(), 0.0, MAX_REALISM);
    mover->realism = realism;
    store->store.at("settings")["realism"] = realism;
    store->save_store();
    broadcast();
    co_return ok();
}

awaitable<HttpResponse> App::Impl::api_store(HttpRequest&) {
    co_return json_answer(store->store);
}

namespace {

// Removes every entry whose `key` equals `value`, then puts `entry` first.
void replace_to_front(ordered_json& list, const char* key, const ordered_json& value,
                      ordered_json entry) {
    if (!list.is_array())
        throw std::runtime_error("the stored list is not a list");
    ordered_json kept = ordered_json::array();
    kept.push_back(std::move(entry));
    for (auto& item : list)
        if (!(item.is_object() && item.contains(key) && item[key] == value))
            kept.push_back(std::move(item));
    list = std::move(kept);
}

// Removes the element at `idx` when there is one; true when it did.
bool erase_at(ordered_json& list, long long idx) {
    if (!list.is_array())
        throw std::runtime_error("the stored list is not a list");
    if (idx < 0 || static_cast<unsigned long long>(idx) >= list.size())
        return false;
    list.erase(static_cast<std::size_t>(idx));
    return true;
}

}  // namespace

// Favourites and saved routes work alike: a new entry replaces those with
// the same key and goes first; an entry is deleted by its position.
HttpResponse App::Impl::add_first(const char* list_name, const char* key, RecordSpec fields,
                                  const std::string& body) {
    ordered_json entry = validate_body(body, fields);
    ordered_json& list = store->store.at(list_name);
    const ordered_json value = entry[key];
    replace_to_front(list, key, value, std::move(entry));
    store->save_store();
    return json_answer(list);
}

HttpResponse App::Impl::delete_at(const char* list_name, const std::string& idx_text) {
    const long long idx = parse_index(idx_text);
    ordered_json& list = store->store.at(list_name);
    if (erase_at(list, idx))
        store->save_store();
    return json_answer(list);
}

awaitable<HttpResponse> App::Impl::api_fav_add(HttpRequest& req) {
    co_return add_first("favourites", "label", FAV_REQ, req.body);
}

awaitable<HttpResponse> App::Impl::api_fav_del(HttpRequest& req) {
    co_return delete_at("favourites", req.params.at(0));
}

awaitable<HttpResponse> App::Impl::api_route_save(HttpRequest& req) {
    co_return add_first("routes", "name", SAVED_ROUTE, req.body);
}

awaitable<HttpResponse> App::Impl::api_route_del(HttpRequest& req) {
    co_return delete_at("routes", req.params.at(0));
}

awaitable<HttpResponse> App::Impl::api_history_clear(HttpRequest&) {
    store->store.at("history") = ordered_json::array();
    store->save_store();
    co_return json_answer(ordered_json::array());
}

// The stops of a route request, snapped to roads when it asks for that.
awaitable<std::vector<motion::Coord>> App::Impl::route_points(const ordered_json& body) {
    std::vector<motion::Coord> stops;
    for (const auto& stop : body["points"])
        stops.push_back({stop["lat"].get<double>(), stop["lon"].get<double>()});
    if (!body["follow_roads"].is_null() && body["follow_roads"].get<bool>()) {
        const std::string profile =
            body["profile"].is_null() ? "foot" : body["profile"].get<std::string>();
        co_return co_await osrm_route(*_http, osrm, std::move(stops), profile);
    }
    co_return stops;
}

namespace {

ordered_json points_json(const std::vector<motion::Coord>& points) {
    ordered_json list = ordered_json::array();
    for (const auto& p : points)
        list.push_back(ordered_json::array({p.lat, p.lon}));
    return list;
}

}  // namespace

awaitable<HttpResponse> App::Impl::api_route(HttpRequest& req) {
    const ordered_json body = validate_body(req.body, ROUTE_REQ);
    std::optional<HttpResponse> failed;
    try {
        std::vector<motion::Coord> points = co_await route_points(body);
        const bool loop = !body["loop"].is_null() && body["loop"].get<bool>();
        co_await mover->start_route(points, body["speed"].get<double>(), loop);
        // The history records where the route ends, named after its last stop.
        const ordered_json& stops = body["points"];
        std::string label = "Route end";
        if (!stops.empty() && stops.back()["label"].is_string() &&
            !stops.back()["label"].get<std::string>().empty())
            label = stops.back()["label"].get<std::string>();
        store->_history_push(points.back().lat, points.back().lon, label);
        co_return json_answer({{"ok", true}, {"points", points_json(points)}});
    } catch (const std::exception& e) {
        failed = _err(e);
    }
    co_return *failed;
}

awaitable<HttpResponse> App::Impl::api_preview_route(HttpRequest& req) {
    const ordered_json body = validate_body(req.body, ROUTE_REQ);
    std::optional<HttpResponse> failed;
    try {
        const std::vector<motion::Coord> points = co_await route_points(body);
        co_return json_answer({{"ok", true}, {"points", points_json(points)}});
    } catch (const std::exception& e) {
        failed = _err(e);
    }
    co_return *failed;
}

awaitable<void> App::Impl::_shutdown() {
    co_await mover->stop();
    if (!DEMO)
        co_await bridge->disconnect();
}

App::App(const std::vector<std::string>& raw_args) : impl_(std::make_unique<Impl>(raw_args)) {}

App::~App() = default;

void App::listen(unsigned short port) {
    impl_->server->listen(port);
}
unsigned short App::port() const {
    return impl_->server->port();
}
void App::run() {
    impl_->io.run();
}

void App::stop() {
    asio::post(impl_->io, [impl = impl_.get()] {
        if (impl->stopping)
            return;
        impl->stopping = true;
        asio::co_spawn(impl->io, impl->_shutdown(), [impl](std::exception_ptr) {
            impl->server->close();
            impl->io.stop();
        });
    });
}

bool App::demo() const {
    return impl_->DEMO;
}
const fs::path& App::root() const {
    return impl_->ROOT;
}
const fs::path& App::data_dir() const {
    return impl_->DATA;
}
asio::io_context& App::io() {
    return impl_->io;
}
Mover& App::mover() {
    return *impl_->mover;
}

}  // namespace wandrel::server
