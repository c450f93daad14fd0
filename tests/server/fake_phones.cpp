/*
 * Plays a set of phones in memory for code that works through device::DeviceLibrary. FakePhones
 * and the lockdowns, tunnels and channels made from it share one State, so an object opened
 * earlier notices a later pull or hang and adds to the same record. The test's thread changes
 * State under its mutex, while plug events are posted to the loop that runs follow_devices. That
 * call therefore has to have started before plug can deliver anything.
 */
#include "tests/server/fake_phones.hpp"

#include <chrono>
#include <thread>

#include <boost/asio/post.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "backend/device/failure.hpp"

namespace wandrel::testing {

namespace asio = boost::asio;
using asio::awaitable;

struct FakePhones::State {
    mutable std::mutex mutex;
    // Filled by the FakePhones constructor and not changed afterwards, which is why phone() can
    // read it without the mutex and return a pointer into it.
    std::vector<Phone> phones;
    // Keyed by udid. Looking up with [] adds a missing udid as false, so an unknown phone counts
    // as unplugged, and even a lookup needs the mutex.
    std::map<std::string, bool> plugged;
    std::map<std::string, Record> records;
    std::map<std::string, bool> sets_hang, opening_hangs;
    std::function<void(const device::DeviceEvent&)> listener;
    // Empty until follow_devices runs; plug waits for it.
    std::optional<asio::any_io_executor> loop;

    const Phone* phone(const std::string& udid) const {
        for (const auto& p : phones)
            if (p.udid == udid)
                return &p;
        return nullptr;
    }
    bool is_plugged(const std::string& udid) {
        std::lock_guard lock(mutex);
        return plugged[udid];
    }
    // Waits (without holding the loop) while `flag` of the phone is set.
    awaitable<void> wait_while(std::map<std::string, bool>& flags, const std::string& udid) {
        for (;;) {
            {
                // The lock is confined to this block so that it is released before the wait below.
                // Held across the co_await, it would block the very hang_sets or hang_opening call
                // that clears the flag.
                std::lock_guard lock(mutex);
                if (!flags[udid])
                    co_return;
            }
            // Looks again every 5 ms; the loop is free for the other phones in between.
            asio::steady_timer pause(co_await asio::this_coro::executor,
                                     std::chrono::milliseconds(5));
            co_await pause.async_wait(asio::use_awaitable);
        }
    }
};

namespace {

using State = FakePhones::State;

class Location : public device::LocationChannel {
  public:
    Location(std::shared_ptr<State> state, std::string udid)
        : state_(std::move(state)), udid_(std::move(udid)) {}
    awaitable<void> set(double lat, double lon) override {
        // The hang comes before the plugged check, so a phone pulled out while its set hangs fails
        // once released and records no fix.
        co_await state_->wait_while(state_->sets_hang, udid_);
        if (!state_->is_plugged(udid_))
            throw device::DeviceError("the phone is gone");
        std::lock_guard lock(state_->mutex);
        state_->records[udid_].fixes.push_back({lat, lon});
    }
    // Does not wait on sets_hang: a clear goes through even while the phone's sets hang.
    awaitable<void> clear() override {
        if (!state_->is_plugged(udid_))
            throw device::DeviceError("the phone is gone");
        std::lock_guard lock(state_->mutex);
        ++state_->records[udid_].clears;
        co_return;
    }
    awaitable<void> enter() override { co_return; }
    awaitable<void> leave() override { co_return; }

  private:
    std::shared_ptr<State> state_;
    std::string udid_;
};

class Instruments : public device::InstrumentsChannel {
  public:
    Instruments(std::shared_ptr<State> state, std::string udid)
        : state_(std::move(state)), udid_(std::move(udid)) {}
    awaitable<void> enter() override { co_return; }
    awaitable<void> leave() override { co_return; }
    std::shared_ptr<device::LocationChannel> location_channel() override {
        return std::make_shared<Location>(state_, udid_);
    }

  private:
    std::shared_ptr<State> state_;
    std::string udid_;
};

class Tunnel : public device::PhoneTunnel {
  public:
    Tunnel(std::shared_ptr<State> state, std::string udid)
        : state_(std::move(state)), udid_(std::move(udid)) {}
    awaitable<void> open() override {
        if (!state_->is_plugged(udid_))
            throw device::DeviceError("the phone is gone");
        co_return;
    }
    awaitable<void> install_image(device::UploadProgress) override { co_return; }
    std::shared_ptr<device::InstrumentsChannel> create_instruments() override {
        return std::make_shared<Instruments>(state_, udid_);
    }
    awaitable<void> close() override { co_return; }

  private:
    std::shared_ptr<State> state_;
    std::string udid_;
};

class Lockdown : public device::Lockdown {
  public:
    Lockdown(std::shared_ptr<State> state, FakePhones::Phone phone)
        : state_(std::move(state)), phone_(std::move(phone)) {}
    awaitable<std::string> value(std::string key, std::string fallback) override {
        // Only the name is known; any other key gets the caller's fallback.
        co_return key == "DeviceName" ? phone_.name : fallback;
    }
    awaitable<std::string> ios_version() override { co_return phone_.ios; }
    awaitable<device::ImageRoute> mount_image(device::UploadProgress) override {
        // Opening hangs here, before the count, so `opened` does not go up until hang_opening is
        // released.
        co_await state_->wait_while(state_->opening_hangs, phone_.udid);
        {
            std::lock_guard lock(state_->mutex);
            ++state_->records[phone_.udid].opened;
        }
        co_return device::ImageRoute::mounter;
    }
    awaitable<device::ImageStatus> image_status() override {
        co_return device::ImageStatus{true, "", std::nullopt};
    }
    awaitable<std::optional<bool>> developer_mode() override { co_return true; }
    awaitable<void> reveal_developer_mode() override { co_return; }
    awaitable<std::shared_ptr<device::LocationSimulation>> simulate_location_service() override {
        // The same Location that the tunnel's instruments give, on the same State, so a test reads
        // one kind of record whichever route was taken.
        co_return std::make_shared<Location>(state_, phone_.udid);
    }
    std::shared_ptr<device::PhoneTunnel> create_tunnel() override {
        return std::make_shared<Tunnel>(state_, phone_.udid);
    }
    awaitable<void> close() override { co_return; }

  private:
    std::shared_ptr<State> state_;
    FakePhones::Phone phone_;
};

}  // namespace

FakePhones::FakePhones(std::vector<Phone> phones) : state_(std::make_shared<State>()) {
    state_->phones = std::move(phones);
    for (const auto& p : state_->phones)
        state_->plugged[p.udid] = true;
}

FakePhones::Record FakePhones::record(const std::string& udid) const {
    // The record is copied out under the lock, so the caller can read it while the server goes on.
    // A phone that was told nothing gives an empty one.
    std::lock_guard lock(state_->mutex);
    const auto it = state_->records.find(udid);
    return it == state_->records.end() ? Record{} : it->second;
}

void FakePhones::plug(const std::string& udid, bool in) {
    // Waits up to 500 times 10 ms, 5 seconds, for follow_devices to set the loop that is used
    // below. The lock is released between looks, since follow_devices needs it to do so.
    for (int i = 0; i < 500; ++i) {
        {
            std::lock_guard lock(state_->mutex);
            if (state_->loop)
                break;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    std::lock_guard lock(state_->mutex);
    state_->plugged[udid] = in;
    // Posted so that the listener runs on the server's loop and not on the test's thread.
    // `plugged` has changed by then, so a handler that opens the phone at once sees the new state.
    // The captured pointer keeps State alive until the event has run.
    asio::post(*state_->loop, [state = state_, udid, in] {
        state->listener(
            {in ? device::DeviceEvent::Kind::attached : device::DeviceEvent::Kind::detached, udid,
             in ? "USB" : ""});
    });
}

void FakePhones::hang_sets(const std::string& udid, bool hang) {
    std::lock_guard lock(state_->mutex);
    state_->sets_hang[udid] = hang;
}

void FakePhones::hang_opening(const std::string& udid, bool hang) {
    std::lock_guard lock(state_->mutex);
    state_->opening_hangs[udid] = hang;
}

awaitable<std::vector<device::UsbmuxEntry>> FakePhones::list_devices() {
    std::vector<device::UsbmuxEntry> entries;
    std::lock_guard lock(state_->mutex);
    for (const auto& p : state_->phones)
        if (state_->plugged[p.udid])
            entries.push_back({p.udid, "USB"});
    co_return entries;
}

awaitable<std::shared_ptr<device::Lockdown>> FakePhones::open_lockdown(std::string serial,
                                                                       std::optional<std::string>) {
    const Phone* phone = state_->phone(serial);
    if (!phone || !state_->is_plugged(serial))
        throw device::DeviceError(device::FailureKind::no_device, "no such phone");
    co_return std::make_shared<Lockdown>(state_, *phone);
}

awaitable<void> FakePhones::follow_devices(
    std::function<void(const device::DeviceEvent&)> on_event) {
    // The plugged phones are noted under the lock and announced after it is released: the mutex is
    // not recursive, so a listener that came back into State would otherwise deadlock.
    std::vector<std::string> there;
    {
        std::lock_guard lock(state_->mutex);
        state_->listener = std::move(on_event);
        state_->loop = co_await asio::this_coro::executor;
        for (const auto& p : state_->phones)
            if (state_->plugged[p.udid])
                there.push_back(p.udid);
    }
    state_->listener({device::DeviceEvent::Kind::listening, "", ""});
    for (const auto& udid : there)
        state_->listener({device::DeviceEvent::Kind::attached, udid, "USB"});
    // A timer that never runs out keeps the call going until it is cancelled. redirect_error turns
    // the cancellation into an error code, so the wait does not throw.
    asio::steady_timer forever(co_await asio::this_coro::executor,
                               asio::steady_timer::duration::max());
    boost::system::error_code cancelled;
    co_await forever.async_wait(asio::redirect_error(asio::use_awaitable, cancelled));
}

}  // namespace wandrel::testing
