#include "backend/server/api/device_endpoints.hpp"

#include <cstdint>
#include <exception>

#include "backend/device/bridge.hpp"
#include "backend/motion/geodesy.hpp"
#include "backend/motion/mover.hpp"
#include "backend/server/api/replies.hpp"
#include "backend/server/phones/phone_sessions.hpp"
#include "backend/server/shared/records.hpp"
#include "backend/server/store/store.hpp"

namespace wandrel::server {

using boost::asio::awaitable;
using nlohmann::ordered_json;

namespace {

std::optional<std::string> text_or_null(const ordered_json& v) {
    return v.is_null() ? std::nullopt : std::optional<std::string>(v.get<std::string>());
}

// Stops the phone's movement and gives it its real position back, keeping
// the session; the Mover is left with no place once the phone was told.
awaitable<void> restore(PhoneSlot& slot) {
    co_await slot.mover.stop();
    co_await slot.bridge.clear_location();
    slot.mover.forget_position();
}

}  // namespace

DeviceEndpoints::DeviceEndpoints(PhoneSessions& phones, Store& store,
                                 std::function<void()> announce)
    : phones_(phones), store_(store), announce_(std::move(announce)) {}

awaitable<HttpResponse> DeviceEndpoints::api_devices(ApiCall&) {
    ordered_json list = ordered_json::array();
    for (const auto& d : co_await phones_.watcher().list_devices())
        list.push_back(d.as_dict());
    co_return json_reply(list);
}

awaitable<HttpResponse> DeviceEndpoints::api_connect(ApiCall& call) {
    const device::DeviceInfo info = co_await phones_.connect(udid_of(call.body));
    announce_();
    co_return json_reply({{"ok", true}, {"device", info.as_connected_dict()}});
}

awaitable<HttpResponse> DeviceEndpoints::api_disconnect(ApiCall& call) {
    PhoneSlot& slot = phones_.slot_for(udid_of(call.body));
    co_await slot.mover.stop();
    co_await slot.bridge.disconnect();
    slot.mover.forget_position();
    co_return ok_reply();
}

awaitable<HttpResponse> DeviceEndpoints::api_teleport(ApiCall& call) {
    const double lat = call.body["lat"], lon = call.body["lon"];
    PhoneSlot& slot = phones_.slot_for(udid_of(call.body));
    const std::optional<motion::Coord> before = slot.mover.position();
    co_await slot.mover.teleport(lat, lon);
    co_await store_.push_history_of_move(lat, lon, text_or_null(call.body["label"]));
    // The suggested wait after a jump belongs to the phone, whichever window
    // asks.
    co_await store_.record_jump_of_move(slot.udid.value_or(""), before, {lat, lon});
    co_return ok_reply();
}

// Without a phone named, every phone in use is restored (the current one
// alone when none is, as with one phone); the first failure is the answer,
// after every phone was tried.
awaitable<HttpResponse> DeviceEndpoints::api_restore(ApiCall& call) {
    const std::optional<std::string> udid = udid_of(call.body);
    std::vector<PhoneSlot*> slots;
    if (!udid && !phones_.in_use().empty()) {
        for (const PhoneSlot* slot : phones_.in_use())
            slots.push_back(&phones_.slot_for(slot->udid));
    } else {
        slots.push_back(&phones_.slot_for(udid));
    }
    std::exception_ptr first_failure;
    for (PhoneSlot* slot : slots) {
        try {
            co_await restore(*slot);
        } catch (...) {
            if (!first_failure)
                first_failure = std::current_exception();
        }
    }
    if (first_failure)
        std::rethrow_exception(first_failure);
    co_return ok_reply();
}

awaitable<HttpResponse> DeviceEndpoints::api_joystick(ApiCall& call) {
    co_await phones_.slot_for(udid_of(call.body))
        .mover.start_joystick(call.body["speed"].get<double>());
    co_return ok_reply();
}

awaitable<HttpResponse> DeviceEndpoints::api_steer(ApiCall& call) {
    phones_.steer({.heading = number_or_null(call.body["heading"]),
                   .active = call.body["active"].get<bool>(),
                   .speed = number_or_null(call.body["speed"]),
                   .udid = udid_of(call.body)});
    co_return ok_reply();
}

awaitable<HttpResponse> DeviceEndpoints::api_speed(ApiCall& call) {
    phones_.slot_for(udid_of(call.body)).mover.set_speed(call.body["speed"].get<double>());
    co_return ok_reply();
}

awaitable<HttpResponse> DeviceEndpoints::api_pause(ApiCall& call) {
    phones_.slot_for(udid_of(call.body)).mover.set_paused(call.body["paused"].get<bool>());
    co_return ok_reply();
}

awaitable<HttpResponse> DeviceEndpoints::api_stop(ApiCall& call) {
    co_await phones_.slot_for(udid_of(call.body)).mover.stop();
    co_return ok_reply();
}

awaitable<HttpResponse> DeviceEndpoints::api_realism(ApiCall& call) {
    PhoneSlot& slot = phones_.slot_for(udid_of(call.body));
    // Applied only once it is saved: a change that can't be kept is not made.
    const double realism = motion::Mover::bounded_realism(call.body["realism"].get<double>());
    co_await store_.set_realism(realism);
    slot.mover.set_realism(realism);
    // A seed is for this run of the server: it is not stored.
    if (call.body.contains("seed"))
        slot.mover.set_seed(call.body["seed"].get<std::uint64_t>());
    co_return ok_reply();
}

awaitable<HttpResponse> DeviceEndpoints::api_select(ApiCall& call) {
    phones_.select(call.body["udid"].get<std::string>());
    co_return ok_reply();
}

awaitable<HttpResponse> DeviceEndpoints::api_follow(ApiCall& call) {
    phones_.follow(udid_of(call.body), text_or_null(call.body["leader"]),
                   call.body.contains("jump") && call.body["jump"].is_boolean() &&
                       call.body["jump"].get<bool>());
    co_return ok_reply();
}

}  // namespace wandrel::server
