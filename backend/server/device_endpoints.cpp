#include "backend/server/device_endpoints.hpp"

#include "backend/device/bridge.hpp"
#include "backend/motion/mover.hpp"
#include "backend/server/records.hpp"
#include "backend/server/replies.hpp"
#include "backend/server/store.hpp"

namespace wandrel::server {

using boost::asio::awaitable;
using nlohmann::ordered_json;

namespace {

std::optional<std::string> text_or_null(const ordered_json& v) {
    return v.is_null() ? std::nullopt : std::optional<std::string>(v.get<std::string>());
}

}  // namespace

DeviceEndpoints::DeviceEndpoints(device::Bridge& bridge, motion::Mover& mover, Store& store,
                                 std::function<void()> announce)
    : bridge_(bridge), mover_(mover), store_(store), announce_(std::move(announce)) {}

awaitable<HttpResponse> DeviceEndpoints::api_devices(ApiCall&) {
    ordered_json list = ordered_json::array();
    for (const auto& d : co_await bridge_.list_devices())
        list.push_back(d.as_dict());
    co_return json_reply(list);
}

awaitable<HttpResponse> DeviceEndpoints::api_connect(ApiCall& call) {
    const device::DeviceInfo info = co_await bridge_.connect(udid_of(call.body));
    announce_();
    co_return json_reply({{"ok", true}, {"device", info.as_connected_dict()}});
}

awaitable<HttpResponse> DeviceEndpoints::api_disconnect(ApiCall&) {
    co_await mover_.stop();
    co_await bridge_.disconnect();
    mover_.forget_position();
    co_return ok_reply();
}

awaitable<HttpResponse> DeviceEndpoints::api_teleport(ApiCall& call) {
    const double lat = call.body["lat"], lon = call.body["lon"];
    co_await mover_.teleport(lat, lon);
    co_await store_.push_history_of_move(lat, lon, text_or_null(call.body["label"]));
    co_return ok_reply();
}

awaitable<HttpResponse> DeviceEndpoints::api_restore(ApiCall&) {
    co_await mover_.stop();
    co_await bridge_.clear_location();
    mover_.forget_position();
    co_return ok_reply();
}

awaitable<HttpResponse> DeviceEndpoints::api_joystick(ApiCall& call) {
    co_await mover_.start_joystick(call.body["speed"].get<double>());
    co_return ok_reply();
}

awaitable<HttpResponse> DeviceEndpoints::api_steer(ApiCall& call) {
    mover_.steer(number_or_null(call.body["heading"]), call.body["active"].get<bool>(),
                 number_or_null(call.body["speed"]));
    co_return ok_reply();
}

awaitable<HttpResponse> DeviceEndpoints::api_speed(ApiCall& call) {
    mover_.set_speed(call.body["speed"].get<double>());
    co_return ok_reply();
}

awaitable<HttpResponse> DeviceEndpoints::api_pause(ApiCall& call) {
    mover_.set_paused(call.body["paused"].get<bool>());
    co_return ok_reply();
}

awaitable<HttpResponse> DeviceEndpoints::api_stop(ApiCall&) {
    co_await mover_.stop();
    co_return ok_reply();
}

awaitable<HttpResponse> DeviceEndpoints::api_realism(ApiCall& call) {
    // Applied only once it is saved: a change that can't be kept is not made.
    const double realism = motion::Mover::bounded_realism(call.body["realism"].get<double>());
    co_await store_.set_realism(realism);
    mover_.set_realism(realism);
    co_return ok_reply();
}

}  // namespace wandrel::server
