// The bridge's connect state machine: its statuses, connecting to a phone
// and disconnecting, and the sets and clears asked of the open session.
#include "backend/device/bridge.hpp"

#include <algorithm>
#include <cmath>
#include <utility>

#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "backend/common/log.hpp"
#include "backend/device/clean_up.hpp"
#include "backend/device/connection_log.hpp"
#include "backend/device/device_log.hpp"
#include "backend/device/failure.hpp"
#include "backend/device/logged_lockdown.hpp"

namespace wandrel::device {

namespace asio = boost::asio;
using asio::awaitable;

namespace {

constexpr const char* DEVICE_GONE = "That device isn't connected any more.";
constexpr const char* NOT_PAIRED =
    "Phone isn't paired yet. Unlock it, tap Trust, enter the passcode, then retry.";
constexpr const char* NOT_CONNECTED = "Not connected to a phone.";
constexpr const char* NOT_A_PLACE = "That position is not a place on Earth.";
constexpr const char* LATITUDE_RANGE =
    "A latitude must lie between -90 and 90 degrees; the phone was not moved.";

// Cancelling the awaiting coroutine makes async_wait throw, and that exception ends the hold loop,
// which does not catch failures of its sleep.
awaitable<void> sleep_one_hold() {
    asio::steady_timer wait(co_await asio::this_coro::executor, HOLD_INTERVAL);
    co_await wait.async_wait(asio::use_awaitable);
}

awaitable<void> pause_before_reopening() {
    asio::steady_timer wait(co_await asio::this_coro::executor, REOPEN_PAUSE);
    co_await wait.async_wait(asio::use_awaitable);
}

}  // namespace

Bridge::Bridge(asio::any_io_executor executor, std::shared_ptr<DeviceLibrary> library)
    : library_(std::move(library)),
      lock_(executor),
      sends_(executor),
      hold_sleep_(sleep_one_hold),
      reopen_pause_(pause_before_reopening),
      executor_(executor) {}

Bridge::~Bridge() {
    *alive_ = false;
    stop_hold();
}

std::vector<std::string_view> Bridge::status_texts() {
    std::vector<std::string_view> texts;
    for (int s = static_cast<int>(Status::idle); s <= static_cast<int>(Status::error); ++s)
        texts.push_back(status_text(static_cast<Status>(s)));
    return texts;
}

std::string_view Bridge::status_text(Status status) {
    switch (status) {
        case Status::idle:
            return "idle";
        case Status::connecting:
            return "connecting";
        case Status::opening_tunnel:
            return "opening tunnel";
        case Status::mounting_image:
            return "mounting developer image";
        case Status::starting_location:
            return "starting location service";
        case Status::connected:
            return "connected";
        case Status::reconnecting:
            return "reconnecting";
        case Status::error:
            return "error";
    }
    return "error";
}

void Bridge::on_change(std::function<void()> listener) {
    on_change_ = std::move(listener);
}

void Bridge::change(const std::function<void()>& step) {
    auto seen = [this] {
        return std::tie(status_, error_, session_, progress_, phones_, lost_udid_, notice_);
    };
    const auto was =
        std::make_tuple(status_, error_, session_, progress_, phones_, lost_udid_, notice_);
    step();
    // Each step of an opening, for the log of the connect attempt.
    if (status_ != std::get<0>(was))
        device_log.debug("status: " + std::string(status_text()) +
                         (status_ == Status::error && error_ ? " (" + *error_ + ")" : ""));
    if (status_ != Status::mounting_image)
        progress_.reset();
    if (on_change_ && seen() != was)
        on_change_();
}

void Bridge::change_status(Status next) {
    // Opening a dropped session again goes through its steps as one.
    if (reopening_)
        return;
    change([&] { status_ = next; });
}

UploadProgress Bridge::upload_progress() {
    return [this](std::uint64_t done, std::uint64_t total) {
        // A report that arrives after the mount ended belongs to no status.
        if (status_ == Status::mounting_image)
            change([&] { progress_ = Progress{done, total}; });
    };
}

awaitable<DeviceInfo> Bridge::connect(std::optional<std::string> udid) {
    co_return co_await connect_as(std::move(udid), false);
}

awaitable<DeviceInfo> Bridge::connect_as(std::optional<std::string> udid, bool reopening) {
    auto held = co_await lock_.acquire();
    if (session_ && (!udid || *udid == session_->udid))
        co_return co_await info_for(session_->udid);
    // Under the lock: the flag belongs to this connect alone.
    reopening_ = reopening;
    struct Unflag {
        bool& on;
        ~Unflag() { on = false; }
    } unflag{reopening_};
    co_await close_session_locked();
    // The log of a connect attempt replaces the one before (a diagnostic
    // report carries it).
    logging::begin_capture();
    device_log.debug("connect attempt" + (udid ? " to " + *udid : std::string(" to any phone")));
    // The old session goes in the same step as "connecting": the bridge
    // does not pass through "idle" on its way to another phone.
    change([&] {
        session_.reset();
        status_ = reopening_ ? Status::reconnecting : Status::connecting;
        error_.reset();
        // A phone being opened again stays in use until it is.
        if (!reopening_)
            lost_udid_.reset();
        notice_.reset();
    });
    std::string advice;
    try {
        co_return co_await pick_and_open(std::move(udid));
    } catch (const std::exception& e) {
        advice = friendly(e);
    }
    // The reopening decides whether to try again or give up.
    if (reopening_)
        throw bridge_failure(advice);
    change([&] {
        status_ = Status::error;
        error_ = advice;
    });
    throw bridge_failure(advice);
}

awaitable<Bridge::Target> Bridge::find_target(std::optional<std::string> wanted) {
    // A local copy: g++ 12 mishandles coroutine parameters that lambdas capture.
    const std::optional<std::string> udid = std::move(wanted);
    // The list follow_devices keeps has described the phones already; one
    // it could not ask then (not trusted yet, say) is asked again below.
    if (phones_) {
        const auto known = std::find_if(phones_->begin(), phones_->end(), [&](const DeviceInfo& d) {
            return !udid || d.udid == *udid;
        });
        if (known != phones_->end() && known->ios != "?")
            co_return Target{*known, nullptr};
    }

    std::vector<UsbmuxEntry> entries = co_await usbmux_entries();
    if (entries.empty())
        throw bridge_failure(NO_IPHONE);
    // The first entry of a serial is the one listings show.
    const auto entry = udid ? std::find_if(entries.begin(), entries.end(),
                                           [&](const UsbmuxEntry& e) { return e.serial == *udid; })
                            : entries.begin();
    if (entry == entries.end())
        throw bridge_failure(DEVICE_GONE);

    // The client that describes the phone goes on to open it.
    Target found{DeviceInfo{entry->serial, "", "", "", entry->connection}, nullptr};
    std::optional<std::string> failed;
    try {
        found.client = co_await open_lockdown(entry->serial, std::nullopt);
        found.info = co_await describe_phone(*found.client, *entry);
        found.info.imaginary = library_->imaginary();
    } catch (const std::exception& e) {
        failed = e.what();
    }
    if (failed) {
        if (found.client)
            co_await attempt([&] { return found.client->close(); });
        device_log.warning("could not query " + entry->serial + ": " + *failed);
        throw Failure(FailureKind::not_trusted, NOT_PAIRED);
    }
    co_return found;
}

awaitable<DeviceInfo> Bridge::pick_and_open(std::optional<std::string> udid) {
    Target target = co_await find_target(std::move(udid));
    const DeviceInfo& info = target.info;
    device_log.debug("phone " + info.udid + ": " + info.model + ", iOS " + info.ios + ", over " +
                     info.connection);
    const IosPath path = ios_path(info.ios);
    if (path == IosPath::admin_tunnel) {
        if (target.client)
            co_await attempt([&] { return target.client->close(); });
        throw bridge_failure(admin_tunnel_refusal(info.ios));
    }
    change_status(Status::mounting_image);
    // One lockdown client serves the whole opening.
    if (!target.client)
        target.client = co_await open_lockdown(info.udid, std::nullopt);
    std::shared_ptr<SpoofSession> opened;
    if (path == IosPath::legacy)
        opened = co_await open_legacy(info, target.client);
    else
        opened = co_await open_modern(info, target.client);
    opened->name = info.name;
    change([&] {
        session_ = std::move(opened);
        status_ = Status::connected;
        lost_udid_.reset();
    });
    // Only the modern channel lets a position fade (see HOLD_INTERVAL).
    if (path == IosPath::modern)
        start_hold(session_);
    co_return info;
}

awaitable<void> Bridge::disconnect() {
    auto held = co_await lock_.acquire();
    // The demo's phone stays: the demo always has one to move.
    if (session_ && library_->keeps_session(session_->udid))
        co_return;
    co_await close_session_locked();
    change([&] {
        session_.reset();
        status_ = Status::idle;
        // The user's choice: a lost phone stays away when it comes back.
        lost_udid_.reset();
        lost_fix_.reset();
        notice_.reset();
    });
}

awaitable<std::shared_ptr<Lockdown>> Bridge::open_lockdown(std::string udid,
                                                           std::optional<std::string> connection) {
    std::shared_ptr<Lockdown> client =
        co_await library_->open_lockdown(udid, std::move(connection));
    co_return std::make_shared<LoggedLockdown>(std::move(client),
                                               connection_log().opened("lockdown", udid));
}

// Closes the session, giving the phone its real position back first; the
// caller forgets it in its next step, together with the status it goes to.
awaitable<void> Bridge::close_session_locked(bool give_back) {
    if (std::shared_ptr<SpoofSession> closing = session_) {
        stop_hold();
        auto turn = co_await sends_.acquire();
        if (give_back)
            co_await attempt([&] { return closing->clear(); });
        co_await closing->close();
    }
}

awaitable<DeviceInfo> Bridge::info_for(std::string udid) {
    if (phones_)
        for (const DeviceInfo& d : *phones_)
            if (d.udid == udid && d.ios != "?")
                co_return d;
    for (DeviceInfo& d : co_await list_devices())
        if (d.udid == udid)
            co_return std::move(d);
    co_return DeviceInfo{udid, "iPhone", session_ ? session_->ios : "?", "", "USB"};
}

std::shared_ptr<SpoofSession> Bridge::require() const {
    if (!session_)
        throw bridge_failure(NOT_CONNECTED);
    return session_;
}

awaitable<void> Bridge::set_location(double lat, double lon) {
    // While a dropped session is opened again, the newest position waits
    // for it: a route goes on, and the phone catches up once it is back.
    const bool waits = status_ == Status::reconnecting && !session_;
    std::shared_ptr<SpoofSession> open = waits ? nullptr : require();
    if (library_->imaginary()) {
        co_await send(std::move(open), {lat, lon});
        co_return;
    }
    // The phone is given only places that exist: east and west wrap around,
    // north and south do not.
    if (!std::isfinite(lat) || !std::isfinite(lon))
        throw bridge_failure(NOT_A_PLACE);
    if (lat < -90 || lat > 90)
        throw bridge_failure(LATITUDE_RANGE);
    const std::array<double, 2> fix{lat, std::remainder(lon, 360.0)};
    if (waits)
        lost_fix_ = fix;
    else
        co_await send(std::move(open), fix);
}

awaitable<void> Bridge::clear_location() {
    // A session being opened again will have nothing to give back.
    if (status_ == Status::reconnecting && !session_) {
        lost_fix_.reset();
        co_return;
    }
    std::shared_ptr<SpoofSession> open = require();
    auto turn = co_await sends_.acquire();
    co_await open->clear();
}

}  // namespace wandrel::device
