/*
 * Plays a phone and its services from a script, without any device. Opening a lockdown client
 * gives a fake that hands out the tunnel, instruments and location fakes, and they all keep a
 * reference to the one ScriptedLibrary, which must outlive them. Their scripted operations pass
 * through step(), which writes the name to the journal and then stalls or fails if the script says
 * so. Device events take another path: follow_devices keeps the listener and waits, while the test
 * calls plug, unplug and drop_subscription.
 */
#include "tests/device/scripted_library.hpp"

#include <utility>

#include <boost/asio/redirect_error.hpp>
#include <boost/asio/use_awaitable.hpp>

namespace wandrel::testing {

namespace {

namespace asio = boost::asio;
using asio::awaitable;
using namespace wandrel::device;

// Serves both location routes. The prefix tells them apart in the journal, as "location.set" or
// "simulatelocation.set", whereas enter and leave have fixed names.
struct FakeLocation : LocationChannel {
    FakeLocation(ScriptedLibrary& lib, std::string prefix) : lib(lib), prefix(std::move(prefix)) {}
    awaitable<void> set(double lat, double lon) override {
        co_await lib.step(prefix + ".set");
        // Recorded after the step, so a set that is scripted to fail leaves no position behind.
        lib.fixes.push_back({lat, lon});
    }
    awaitable<void> clear() override { co_await lib.step(prefix + ".clear"); }
    awaitable<void> enter() override { co_await lib.step("location.enter"); }
    awaitable<void> leave() override { co_await lib.step("location.leave"); }
    ScriptedLibrary& lib;
    std::string prefix;
};

struct FakeInstruments : InstrumentsChannel {
    explicit FakeInstruments(ScriptedLibrary& lib) : lib(lib) {}
    awaitable<void> enter() override { co_await lib.step("instruments.enter"); }
    awaitable<void> leave() override { co_await lib.step("instruments.leave"); }
    std::shared_ptr<LocationChannel> location_channel() override {
        return std::make_shared<FakeLocation>(lib, "location");
    }
    ScriptedLibrary& lib;
};

struct FakeTunnel : PhoneTunnel {
    explicit FakeTunnel(ScriptedLibrary& lib) : lib(lib) {}
    awaitable<void> open() override { co_await lib.step("tunnel.open"); }
    awaitable<void> install_image(UploadProgress) override {
        co_await lib.step("tunnel.install_image");
    }
    std::shared_ptr<InstrumentsChannel> create_instruments() override {
        return std::make_shared<FakeInstruments>(lib);
    }
    // The listener is kept in the library, not in the tunnel, so end_tunnel can reach it. There is
    // one slot: a later tunnel's listener replaces the earlier one.
    void on_ended(std::function<void()> listener) override { lib.tunnel_ended = listener; }
    awaitable<void> close() override {
        // Cleared before the step, so end_tunnel does nothing while a close is stalled.
        lib.tunnel_ended = nullptr;
        co_await lib.step("tunnel.close");
    }
    ScriptedLibrary& lib;
};

struct FakeLockdown : Lockdown {
    // Holds its own copy of the phone; changing the library's `phones` later does not affect a
    // client that is already open.
    FakeLockdown(ScriptedLibrary& lib, ScriptedPhone phone) : lib(lib), phone(std::move(phone)) {}
    awaitable<std::string> value(std::string key, std::string fallback) override {
        // Applies to any key, before the fallback is considered; ios_version does not pass through
        // here and still answers.
        if (phone.query_fails)
            throw DeviceError("lockdown query failed");
        if (key == "DeviceName")
            co_return phone.name.empty() ? fallback : phone.name;
        if (key == "ProductType")
            co_return phone.model.empty() ? fallback : phone.model;
        co_return fallback;
    }
    awaitable<std::string> ios_version() override { co_return phone.ios; }
    awaitable<ImageRoute> mount_image(UploadProgress progress) override {
        co_await lib.step("mount");
        // Reports the start, the half and the end: an upload of 5 gives 0, 2 and 5 of 5. An upload
        // of 0 reports nothing.
        for (std::uint64_t done : {std::uint64_t{0}, phone.upload / 2, phone.upload})
            if (phone.upload)
                progress(done, phone.upload);
        co_return phone.route;
    }
    awaitable<ImageStatus> image_status() override {
        co_await lib.step("image_status");
        co_return phone.image;
    }
    awaitable<std::optional<bool>> developer_mode() override { co_return phone.developer_mode; }
    awaitable<void> reveal_developer_mode() override { co_await lib.step("reveal"); }
    awaitable<std::shared_ptr<LocationSimulation>> simulate_location_service() override {
        co_await lib.step("simulatelocation.start");
        co_return std::make_shared<FakeLocation>(lib, "simulatelocation");
    }
    std::shared_ptr<PhoneTunnel> create_tunnel() override {
        return std::make_shared<FakeTunnel>(lib);
    }
    awaitable<void> close() override { co_await lib.step("lockdown.close " + phone.serial); }
    ScriptedLibrary& lib;
    ScriptedPhone phone;
};

}  // namespace

// Cancelling the timer is what wakes the stalled step. Before any step has stalled there is no
// timer and the call does nothing.
void ScriptedLibrary::release() {
    if (gate_)
        gate_->cancel();
}

// The name and status are noted first, so the journal also shows steps that stall or fail. A name
// met again overwrites its earlier status.
awaitable<void> ScriptedLibrary::step(std::string name) {
    journal.push_back(name);
    if (bridge)
        status_at[name] = bridge->status_text();
    if (name == stall_at) {
        // The timer is set to the latest possible time, so it works as a gate that release() opens
        // by cancelling. The error of that cancellation goes into `ec`; otherwise it would be
        // thrown here.
        gate_.emplace(io_, asio::steady_timer::time_point::max());
        boost::system::error_code ec;
        co_await gate_->async_wait(asio::redirect_error(asio::use_awaitable, ec));
    }
    // Looked up after the stall, so a test can add a failure while the step waits and then release
    // it.
    if (auto it = fail.find(name); it != fail.end())
        it->second();
}

awaitable<std::vector<UsbmuxEntry>> ScriptedLibrary::list_devices() {
    if (usbmuxd_down)
        throw DeviceError("connection refused");
    std::vector<UsbmuxEntry> entries;
    for (const ScriptedPhone& p : phones)
        entries.push_back({p.serial, p.connection});
    co_return entries;
}

awaitable<std::shared_ptr<Lockdown>> ScriptedLibrary::open_lockdown(std::string serial,
                                                                    std::optional<std::string>) {
    // The step comes before the search, so a refused or unknown serial is journalled too.
    co_await step("lockdown.open " + serial);
    for (const ScriptedPhone& p : phones) {
        if (p.serial == serial && p.refuses)
            throw DeviceError(*p.refuses, "refused");
        if (p.serial == serial)
            co_return std::make_shared<FakeLockdown>(*this, p);
    }
    throw Failure(FailureKind::no_device, "");
}

awaitable<void> ScriptedLibrary::follow_devices(std::function<void(const DeviceEvent&)> on_event) {
    // Counted before the failure below, so attempts made while usbmuxd is down are included.
    ++subscriptions;
    if (usbmuxd_down)
        throw DeviceError("connection refused");
    listener_ = std::move(on_event);
    listener_(DeviceEvent{DeviceEvent::Kind::listening, "", ""});
    subscribed_.emplace(io_, asio::steady_timer::time_point::max());
    boost::system::error_code ec;
    co_await subscribed_->async_wait(asio::redirect_error(asio::use_awaitable, ec));
    listener_ = nullptr;
    // Resets the flag as it reads it, so one drop ends one subscription with an error.
    if (std::exchange(dropped_, false))
        throw DeviceError("usbmuxd went away");
}

// Needs a running follow_devices: without one `listener_` is empty, and calling it throws
// std::bad_function_call. The same holds for unplug.
void ScriptedLibrary::plug(const std::string& serial) {
    listener_(DeviceEvent{DeviceEvent::Kind::attached, serial, "USB"});
}

void ScriptedLibrary::unplug(const std::string& serial) {
    listener_(DeviceEvent{DeviceEvent::Kind::detached, serial, ""});
}

void ScriptedLibrary::drop_subscription() {
    dropped_ = true;
    if (subscribed_)
        subscribed_->cancel();
}

}  // namespace wandrel::testing

namespace wandrel::testing {

void ScriptedLibrary::end_tunnel() {
    // Emptied before the call, so the listener is told once and may register another. With no
    // listener nothing is journalled either.
    if (auto told = std::exchange(tunnel_ended, nullptr)) {
        journal.push_back("phone ended the tunnel");
        told();
    }
}

}  // namespace wandrel::testing
