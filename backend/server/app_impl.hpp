#pragma once

// The server's inside, shared by the files that build it: set-up and life
// cycle (app.cpp), the state document (state_document.cpp), the device and
// movement endpoints (device_endpoints.cpp) and the store's
// (store_endpoints.cpp).
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/io_context.hpp>
#include <nlohmann/json.hpp>

#include "backend/device/bridge.hpp"
#include "backend/motion/mover.hpp"
#include "backend/server/app.hpp"
#include "backend/server/http.hpp"
#include "backend/server/http_client.hpp"
#include "backend/server/http_server.hpp"
#include "backend/server/image_download.hpp"
#include "backend/server/place_search.hpp"
#include "backend/server/store.hpp"

namespace wandrel::server {

struct App::Impl {
    explicit Impl(AppOptions options);
    ~Impl();

    // Set-up, in order.
    std::filesystem::path ROOT;
    std::filesystem::path STATIC;
    std::filesystem::path DATA;
    bool DEMO = false;
    std::optional<Store> store;
    boost::asio::io_context io{1};
    Router router;
    std::shared_ptr<device::DeviceLibrary> library;
    std::unique_ptr<device::Bridge> bridge;
    std::unique_ptr<motion::Mover> mover;
    std::unique_ptr<HttpServer> server;
    std::unique_ptr<HttpClient> http_client;
    std::unique_ptr<PlaceSearch> search;
    ServiceBase osrm;
    std::unique_ptr<ImageDownload> images;
    std::string ddi_url;
    bool stopping = false;
    // Ends the following of phones being plugged in and pulled out.
    boost::asio::cancellation_signal stop_following;

    // The disk image download the page asked for, while it runs and after.
    struct Download {
        std::string state;  // "downloading", "done", "failed" or "cancelled"
        std::string file;
        std::uint64_t done = 0;
        std::optional<std::uint64_t> total;
        std::optional<std::string> error;
    };
    std::optional<Download> download;

    // The state document and the live message that carries it, each with
    // `ts` the moment it is made.
    std::string state_text();
    std::shared_ptr<const std::string> state_message();
    // The one path of every change: the Mover, the bridge and the demo phone
    // call it; the new state goes to every client at once, unless it is the
    // one they were sent last.
    void state_changed();
    // A change that sends no message of its own: the kept text goes.
    void state_touched() { state_body_.reset(); }
    // The joystick's steer, from HTTP or the live channel: the one change
    // that sends no message (the next tick carries it).
    void steer(std::optional<double> heading, bool active, std::optional<double> speed);
    // The state to one client (on joining, or when it asks).
    void send_state(const std::shared_ptr<WsPeer>& peer);
    void on_ws_message(const std::shared_ptr<WsPeer>& peer, std::string_view text);
    boost::asio::awaitable<void> shutdown();

    using Member = boost::asio::awaitable<HttpResponse> (Impl::*)(HttpRequest&);
    void route(const char* method, const char* path, Member handler);
    // Runs a handler; its failure becomes its answer in one place.
    boost::asio::awaitable<HttpResponse> guarded(Member handler, HttpRequest& req);
    void add_device_routes();
    void add_store_routes();
    void add_setup_routes();
    void add_report_routes();

    // Device and movement endpoints.
    boost::asio::awaitable<HttpResponse> api_state(HttpRequest&);
    boost::asio::awaitable<HttpResponse> api_devices(HttpRequest&);
    boost::asio::awaitable<HttpResponse> api_connect(HttpRequest&);
    boost::asio::awaitable<HttpResponse> api_disconnect(HttpRequest&);
    boost::asio::awaitable<HttpResponse> api_teleport(HttpRequest&);
    boost::asio::awaitable<HttpResponse> api_restore(HttpRequest&);
    boost::asio::awaitable<HttpResponse> api_joystick(HttpRequest&);
    boost::asio::awaitable<HttpResponse> api_steer(HttpRequest&);
    boost::asio::awaitable<HttpResponse> api_speed(HttpRequest&);
    boost::asio::awaitable<HttpResponse> api_pause(HttpRequest&);
    boost::asio::awaitable<HttpResponse> api_stop(HttpRequest&);
    boost::asio::awaitable<HttpResponse> api_realism(HttpRequest&);
    boost::asio::awaitable<HttpResponse> api_search(HttpRequest& r) {
        return search->api_search(r);
    }
    boost::asio::awaitable<HttpResponse> api_reverse(HttpRequest& r) {
        return search->api_reverse(r);
    }
    boost::asio::awaitable<HttpResponse> api_route(HttpRequest&);
    boost::asio::awaitable<HttpResponse> api_preview_route(HttpRequest&);
    boost::asio::awaitable<std::vector<motion::Coord>> route_points(
        const nlohmann::ordered_json& body);

    // The set-up check and its actions.
    boost::asio::awaitable<HttpResponse> api_setup(HttpRequest&);
    boost::asio::awaitable<HttpResponse> api_setup_developer_mode(HttpRequest&);
    boost::asio::awaitable<HttpResponse> api_setup_disk_image(HttpRequest&);
    boost::asio::awaitable<HttpResponse> api_setup_disk_image_cancel(HttpRequest&);
    boost::asio::awaitable<void> fetch_images(std::string ios);
    boost::asio::awaitable<HttpResponse> api_report(HttpRequest&);

    // Store endpoints.
    boost::asio::awaitable<HttpResponse> api_store(HttpRequest&);
    boost::asio::awaitable<HttpResponse> api_fav_add(HttpRequest&);
    boost::asio::awaitable<HttpResponse> api_fav_del(HttpRequest&);
    boost::asio::awaitable<HttpResponse> api_route_save(HttpRequest&);
    boost::asio::awaitable<HttpResponse> api_route_del(HttpRequest&);
    boost::asio::awaitable<HttpResponse> api_history_clear(HttpRequest&);

  private:
    // The document up to its `ts` value, built once per change and shared by
    // every send until the next; none: changed since.
    const std::string& state_body();
    std::optional<std::string> state_body_;
    // The body every client was sent last; empty when they may differ.
    std::string sent_body_;
};

// The phone a request's optional body {"udid": ...} names; none: any.
std::optional<std::string> udid_from_body(const HttpRequest& req);

// A JSON answer with status 200, or the one given.
HttpResponse json_answer(const nlohmann::ordered_json& value, unsigned status = 200);
HttpResponse ok();

}  // namespace wandrel::server
