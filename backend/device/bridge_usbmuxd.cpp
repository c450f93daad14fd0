// The phones usbmuxd lists, and following them as they are plugged in and
// pulled out.
#include <algorithm>
#include <chrono>
#include <set>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "backend/device/bridge.hpp"
#include "backend/device/clean_up.hpp"
#include "backend/device/device_log.hpp"
#include "backend/device/failure.hpp"

namespace wandrel::device {

namespace asio = boost::asio;
using asio::awaitable;

namespace {

constexpr const char* PLACEHOLDER_NAME = "iPhone (tap Trust on the phone)";
constexpr const char* UNPLUGGED = "the iPhone was unplugged or restarted.";
constexpr auto FIRST_RETRY = std::chrono::seconds(1);
constexpr auto LONGEST_RETRY = std::chrono::seconds(30);

}  // namespace

awaitable<std::vector<UsbmuxEntry>> Bridge::usbmux_entries() {
    std::vector<UsbmuxEntry> entries;
    bool reached = true;
    try {
        entries = co_await library_->list_devices();
    } catch (const std::exception&) {
        reached = false;
    }
    if (!reached)
        throw bridge_failure(USBMUXD_UNREACHABLE);
    co_return entries;
}

awaitable<std::vector<DeviceInfo>> Bridge::list_devices() {
    std::vector<UsbmuxEntry> entries = co_await usbmux_entries();

    std::vector<DeviceInfo> found;
    std::set<std::string> seen;
    for (UsbmuxEntry& entry : entries) {
        if (!seen.insert(entry.serial).second)
            continue;  // the first entry of a serial wins
        found.push_back(co_await describe(std::move(entry)));
    }
    co_return found;
}

awaitable<DeviceInfo> Bridge::describe(UsbmuxEntry entry) {
    DeviceInfo info{entry.serial, "", "", "", entry.connection};
    std::optional<std::string> failed;
    std::shared_ptr<Lockdown> client;
    try {
        client = co_await open_lockdown(entry.serial, entry.connection);
        info = co_await describe_phone(*client, entry);
        info.imaginary = library_->imaginary();
    } catch (const std::exception& e) {
        failed = e.what();
    }
    // Closed whatever happened; a failure to close after a good reading
    // does not make the phone unusable, so it is not reported.
    if (client)
        co_await attempt([&] { return client->close(); });
    if (failed) {
        device_log.warning("could not query " + entry.serial + ": " + *failed);
        info = DeviceInfo{entry.serial, PLACEHOLDER_NAME, "?", "", entry.connection};
    }
    co_return info;
}

awaitable<bool> Bridge::attached(std::string udid) {
    std::vector<UsbmuxEntry> entries;
    try {
        entries = co_await library_->list_devices();
    } catch (const std::exception&) {
        co_return false;
    }
    co_return std::any_of(entries.begin(), entries.end(),
                          [&](const UsbmuxEntry& e) { return e.serial == udid; });
}

awaitable<void> Bridge::follow_devices() {
    auto pause = std::chrono::steady_clock::duration(FIRST_RETRY);
    bool told = false;
    for (;;) {
        std::optional<std::string> failed;
        try {
            co_await library_->follow_devices(
                [this](const DeviceEvent& event) { on_device_event(event); });
            co_return;  // cancelled
        } catch (const std::exception& e) {
            failed = e.what();
        }
        const bool was_listening = phones_.has_value();
        change([&] {
            phones_.reset();
            attached_.clear();
        });
        if (was_listening) {
            pause = FIRST_RETRY;
            told = false;
        }
        // Once per outage: usbmuxd is often simply not started yet.
        if (!told)
            device_log.warning("usbmuxd: " + *failed + "; trying again");
        told = true;
        asio::steady_timer wait(executor_, pause);
        co_await wait.async_wait(asio::use_awaitable);
        pause = std::min<std::chrono::steady_clock::duration>(pause * 2, LONGEST_RETRY);
    }
}

void Bridge::on_device_event(const DeviceEvent& event) {
    switch (event.kind) {
        case DeviceEvent::Kind::listening:
            change([&] { phones_.emplace(); });
            break;
        case DeviceEvent::Kind::attached:
            if (std::find(attached_.begin(), attached_.end(), event.serial) != attached_.end())
                break;
            attached_.push_back(event.serial);
            asio::co_spawn(executor_, add_phone(UsbmuxEntry{event.serial, event.connection}),
                           asio::detached);
            break;
        case DeviceEvent::Kind::detached:
            std::erase(attached_, event.serial);
            change([&] {
                if (phones_)
                    std::erase_if(*phones_,
                                  [&](const DeviceInfo& d) { return d.udid == event.serial; });
            });
            phone_detached(event.serial);
            if (on_phone_event_)
                on_phone_event_(event, nullptr);
            break;
    }
}

awaitable<void> Bridge::add_phone(UsbmuxEntry entry) {
    const std::string serial = entry.serial;
    DeviceInfo info = co_await describe(std::move(entry));
    // Pulled out again while it was being asked.
    if (std::find(attached_.begin(), attached_.end(), serial) == attached_.end())
        co_return;
    change([&] {
        if (!phones_)
            phones_.emplace();
        std::erase_if(*phones_, [&](const DeviceInfo& d) { return d.udid == serial; });
        phones_->push_back(info);
    });
    if (on_phone_event_)
        on_phone_event_(DeviceEvent{DeviceEvent::Kind::attached, serial, info.connection}, &info);
    if (lost_udid_ == serial && info.ios != "?")
        co_await reconnect(serial);
}

void Bridge::phone_detached(const std::string& serial) {
    if (session_ && session_->udid == serial)
        asio::co_spawn(executor_, lose(session_, UNPLUGGED), asio::detached);
}

void Bridge::phone_attached(const DeviceInfo& info) {
    if (lost_udid_ == info.udid && info.ios != "?")
        asio::co_spawn(executor_, reconnect(info.udid), asio::detached);
}

}  // namespace wandrel::device
