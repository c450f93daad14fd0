#include "bridge.hpp"

#include <algorithm>
#include <cctype>
#include <chrono>
#include <cmath>
#include <set>
#include <utility>

#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/dispatch.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <nlohmann/json.hpp>

#include "backend/common/clock.hpp"
#include "backend/common/log.hpp"
#include "backend/device/connection_log.hpp"
#include "backend/device/core_device/disk_images.hpp"
#include "backend/device/failure.hpp"
#include "backend/device/wire/byte_stream.hpp"

namespace wandrel::device {

namespace asio = boost::asio;
using asio::awaitable;

namespace {

constexpr logging::Logger device_log{"wandrel.device"};

constexpr const char* NO_IPHONE = "No iPhone found. Plug it in with a data cable and unlock it.";
constexpr const char* DEVICE_GONE = "That device isn't connected any more.";
constexpr const char* NOT_PAIRED =
    "Phone isn't paired yet. Unlock it, tap Trust, enter the passcode, then retry.";
constexpr const char* NOT_CONNECTED = "Not connected to a phone.";
constexpr const char* LOST_CONNECTION = "Lost the phone connection: ";
constexpr const char* PLACEHOLDER_NAME = "iPhone (tap Trust on the phone)";
constexpr const char* NOT_A_PLACE = "That position is not a place on Earth.";
constexpr const char* LATITUDE_RANGE =
    "A latitude must lie between -90 and 90 degrees; the phone was not moved.";
constexpr const char* UNPLUGGED = "the iPhone was unplugged or restarted.";
constexpr const char* RECONNECTED = "Reconnected to the phone.";
constexpr const char* RECONNECTED_AND_SENT =
    "Reconnected to the phone and sent its last position again.";
constexpr const char* REOPENED = "The phone closed its connection; reconnected to it.";
constexpr const char* REOPENED_AND_SENT =
    "The phone closed its connection; reconnected to it and sent its last position again.";
constexpr const char* TUNNEL_ENDED = "the phone ended the tunnel";
constexpr const char* INSTRUMENTS_ENDED = "the phone ended the instruments connection";
constexpr auto FIRST_RETRY = std::chrono::seconds(1);
constexpr auto LONGEST_RETRY = std::chrono::seconds(30);

std::string lower(std::string_view text) {
    std::string out(text);
    std::transform(out.begin(), out.end(), out.begin(),
                   [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    return out;
}

// Finishes a coroutine's clean-up even when it fails; the failure's text is
// returned so that the caller can decide what to do with it.
template <typename Op>
awaitable<std::optional<std::string>> attempt(Op op) {
    try {
        co_await op();
    } catch (const std::exception& e) {
        co_return std::string(e.what());
    }
    co_return std::nullopt;
}

awaitable<void> sleep_one_hold() {
    asio::steady_timer wait(co_await asio::this_coro::executor, HOLD_INTERVAL);
    co_await wait.async_wait(asio::use_awaitable);
}

awaitable<void> pause_before_reopening() {
    asio::steady_timer wait(co_await asio::this_coro::executor, REOPEN_PAUSE);
    co_await wait.async_wait(asio::use_awaitable);
}

// A lockdown client whose connection the connection log follows.
class LoggedLockdown : public Lockdown {
  public:
    LoggedLockdown(std::shared_ptr<Lockdown> inner, ConnectionLog::Id logged)
        : inner_(std::move(inner)), logged_(logged) {}
    awaitable<std::string> value(std::string key, std::string fallback) override {
        return inner_->value(std::move(key), std::move(fallback));
    }
    awaitable<std::string> ios_version() override { return inner_->ios_version(); }
    awaitable<ImageRoute> mount_image(UploadProgress progress) override {
        return inner_->mount_image(std::move(progress));
    }
    awaitable<ImageStatus> image_status() override { return inner_->image_status(); }
    awaitable<std::optional<bool>> developer_mode() override { return inner_->developer_mode(); }
    awaitable<void> reveal_developer_mode() override { return inner_->reveal_developer_mode(); }
    awaitable<std::shared_ptr<LocationSimulation>> simulate_location_service() override {
        return inner_->simulate_location_service();
    }
    std::shared_ptr<PhoneTunnel> create_tunnel() override { return inner_->create_tunnel(); }
    awaitable<void> close() override {
        connection_log().closed(logged_, ClosedBy::us);
        return inner_->close();
    }

  private:
    std::shared_ptr<Lockdown> inner_;
    ConnectionLog::Id logged_;
};

// One command of a legacy phone is one service connection of its own.
template <typename Command>
awaitable<void> logged_command(std::string udid, Command command) {
    const ConnectionLog::Id logged = connection_log().opened("simulatelocation", std::move(udid));
    std::exception_ptr failed;
    try {
        co_await command();
    } catch (const DeviceError& e) {
        connection_log().closed(logged, ClosedBy::phone, e.what());
        failed = std::current_exception();
    }
    if (failed)
        std::rethrow_exception(failed);
    connection_log().closed(logged, ClosedBy::us);
}

}  // namespace

// The hold of one session: it ends once stopped, and is woken from its sleep
// to notice. A send under way is never cancelled: a message cut in half
// would leave the phone's channel unusable.
struct Bridge::Hold {
    asio::cancellation_signal wake;
    bool sleeping = false;
    bool stopped = false;
    std::uint64_t seen = 0;  // `sent_` when its last sleep began
};

nlohmann::ordered_json DeviceInfo::as_dict() const {
    return {
        {"udid", udid}, {"name", name}, {"ios", ios}, {"model", model}, {"connection", connection}};
}

nlohmann::ordered_json DeviceInfo::as_connected_dict() const {
    if (imaginary)
        return {{"udid", udid}, {"name", name}, {"ios", ios}};
    return as_dict();
}

SpoofSession::SpoofSession(std::string udid_, std::string ios_)
    : udid(std::move(udid_)), ios(std::move(ios_)), opened_at(unix_now()) {}

void SpoofSession::add_closer(Closer closer) {
    closers_.push_back(std::move(closer));
}

void SpoofSession::set_location_operations(SetterOp setter, ClearerOp clearer) {
    setter_ = std::move(setter);
    clearer_ = std::move(clearer);
}

awaitable<void> SpoofSession::set(double lat, double lon) {
    co_await setter_(lat, lon);
    last_fix = std::array<double, 2>{lat, lon};
}

awaitable<void> SpoofSession::clear() {
    if (!clearer_)
        co_return;
    co_await clearer_();
    last_fix.reset();
}

awaitable<void> SpoofSession::close() {
    std::vector<Closer> closers = std::move(closers_);
    closers_.clear();
    for (auto it = closers.rbegin(); it != closers.rend(); ++it) {
        if (auto failed = co_await attempt(*it))
            device_log.debug("closer failed: " + *failed);
    }
}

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

template <typename Step>
void Bridge::change(Step step) {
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
        throw bridge_failure(NOT_PAIRED);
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

awaitable<std::shared_ptr<SpoofSession>> Bridge::open_legacy(const DeviceInfo& target,
                                                             std::shared_ptr<Lockdown> lockdown) {
    // A local: g++ 12 mishandles coroutine parameters that lambdas capture.
    const std::shared_ptr<Lockdown> client = std::move(lockdown);
    std::shared_ptr<LocationSimulation> service;
    std::exception_ptr failure;
    try {
        try {
            co_await client->mount_image(upload_progress());
        } catch (const AlreadyMountedError&) {
        }
        service = co_await client->simulate_location_service();
    } catch (...) {
        failure = std::current_exception();
    }
    if (failure) {
        if (auto failed = co_await attempt([&] { return client->close(); }))
            device_log.debug("closer failed: " + *failed);
        std::rethrow_exception(failure);
    }
    auto opened = std::make_shared<SpoofSession>(target.udid, target.ios);
    const std::string udid = target.udid;
    opened->set_location_operations(
        [service, udid](double lat, double lon) {
            return logged_command(udid, [service, lat, lon] { return service->set(lat, lon); });
        },
        [service, udid] { return logged_command(udid, [service] { return service->clear(); }); });
    opened->add_closer([client] { return client->close(); });
    co_return opened;
}

awaitable<std::shared_ptr<SpoofSession>> Bridge::open_modern(const DeviceInfo& target,
                                                             std::shared_ptr<Lockdown> lockdown) {
    const std::shared_ptr<Lockdown> client = std::move(lockdown);
    // The phone lists its developer instruments only to a service discovery
    // opened after the image is mounted: mount first, over plain lockdown,
    // unless the phone takes the image as a cryptex inside the tunnel.
    std::exception_ptr failure;
    std::optional<ImageRoute> route;
    try {
        route = co_await client->mount_image(upload_progress());
        device_log.debug("disk image: " + std::string(route_name(*route)) +
                         (*route == ImageRoute::mounter ? " mounted it" : " comes in the tunnel"));
    } catch (const AlreadyMountedError&) {
        device_log.debug("disk image: mounted already");
    } catch (...) {
        failure = std::current_exception();
    }
    if (failure) {
        if (auto failed = co_await attempt([&] { return client->close(); }))
            device_log.debug("closer failed: " + *failed);
        std::rethrow_exception(failure);
    }

    // The same client starts the tunnel's service and stays open with it.
    auto opened = std::make_shared<SpoofSession>(target.udid, target.ios);
    opened->add_closer([client] { return client->close(); });
    change_status(Status::opening_tunnel);
    std::shared_ptr<PhoneTunnel> tunnel = client->create_tunnel();
    try {
        co_await tunnel->open();
    } catch (...) {
        failure = std::current_exception();
    }
    if (failure) {
        co_await opened->close();
        std::rethrow_exception(failure);
    }
    device_log.debug("tunnel: open");
    const ConnectionLog::Id tunnel_logged = connection_log().opened("tunnel", target.udid);
    opened->tunnel_logged = tunnel_logged;
    opened->add_closer([tunnel, tunnel_logged] {
        connection_log().closed(tunnel_logged, ClosedBy::us);
        return tunnel->close();
    });
    // The phone may end the tunnel at any time (iOS 26.5 was seen to a few
    // seconds after it opened): the session is opened again at once instead
    // of at the next send.
    tunnel->on_ended(ended_by_phone(opened, TUNNEL_ENDED, true));

    try {
        if (route == ImageRoute::cryptex) {
            change_status(Status::mounting_image);
            co_await tunnel->install_image(upload_progress());
            device_log.debug("disk image: the cryptex install is done");
        }
        change_status(Status::starting_location);
        std::shared_ptr<InstrumentsChannel> instruments = tunnel->create_instruments();
        co_await instruments->enter();
        const ConnectionLog::Id instruments_logged =
            connection_log().opened("instruments", target.udid);
        opened->instruments_logged = instruments_logged;
        opened->add_closer([instruments, instruments_logged] {
            connection_log().closed(instruments_logged, ClosedBy::us);
            return instruments->leave();
        });
        instruments->on_ended(ended_by_phone(opened, INSTRUMENTS_ENDED, false));
        std::shared_ptr<LocationChannel> location = instruments->location_channel();
        co_await location->enter();
        opened->add_closer([location] { return location->leave(); });
        opened->set_location_operations(
            [location](double lat, double lon) { return location->set(lat, lon); },
            [location] { return location->clear(); });
    } catch (...) {
        failure = std::current_exception();
    }
    if (failure) {
        co_await opened->close();
        std::rethrow_exception(failure);
    }
    co_return opened;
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

awaitable<void> Bridge::lose(std::shared_ptr<SpoofSession> lost_session, std::string reason) {
    // Locals: g++ 12 mishandles coroutine parameters that lambdas capture.
    const std::shared_ptr<SpoofSession> lost = std::move(lost_session);
    const std::string why = std::move(reason);
    auto held = co_await lock_.acquire();
    if (!lost || session_ != lost)
        co_return;  // closed or replaced meanwhile
    const std::optional<std::array<double, 2>> fix = lost->last_fix;
    co_await close_session_locked();
    device_log.warning(LOST_CONNECTION + why);
    change([&] {
        session_.reset();
        status_ = Status::error;
        error_ = LOST_CONNECTION + why;
        notice_.reset();
        if (reconnect_) {
            lost_udid_ = lost->udid;
            lost_fix_ = fix;
        }
    });
}

std::function<void()> Bridge::ended_by_phone(const std::shared_ptr<SpoofSession>& opened,
                                             const char* why, bool whole_tunnel) {
    return
        [this, alive = alive_, dropped = std::weak_ptr<SpoofSession>(opened), why, whole_tunnel] {
            const std::shared_ptr<SpoofSession> session = dropped.lock();
            if (!session)
                return;
            if (whole_tunnel)
                connection_log().closed(session->tunnel_logged, ClosedBy::phone, why);
            connection_log().closed(session->instruments_logged, ClosedBy::phone, why);
            if (!*alive)
                return;
            // Posted: a set the phone answered just before it hung up
            // resumes first, and its position is the session's by the time
            // the drop reads it.
            asio::post(executor_, [this, session] {
                asio::co_spawn(executor_,
                               drop(session, friendly(DeviceError(LOST_PHONE_TEXT)), std::nullopt),
                               asio::detached);
            });
        };
}

awaitable<bool> Bridge::drop(std::shared_ptr<SpoofSession> dropped_session, std::string reason,
                             std::optional<std::array<double, 2>> newest) {
    // Locals: g++ 12 mishandles coroutine parameters that lambdas capture.
    const std::shared_ptr<SpoofSession> dropped = std::move(dropped_session);
    const std::string why = std::move(reason);
    const std::optional<std::array<double, 2>> fix = newest ? newest : dropped->last_fix;
    // Phones before iOS 17 open a connection for every command: nothing of
    // theirs stays open to be ended.
    if (ios_path(dropped->ios) != IosPath::modern || !co_await attached(dropped->udid)) {
        co_await lose(dropped, why);
        co_return false;
    }
    {
        auto held = co_await lock_.acquire();
        if (session_ != dropped)
            co_return status_ == Status::reconnecting;  // under way already, or closed
        // Nothing is given back: the phone is to keep its position.
        co_await close_session_locked(false);
        device_log.warning("the phone ended the connection (" + why + "); reconnecting");
        change([&] {
            session_.reset();
            status_ = Status::reconnecting;
            error_.reset();
            notice_.reset();
            lost_udid_ = dropped->udid;
            lost_fix_ = fix;
        });
    }
    asio::co_spawn(executor_, reopen(dropped->udid, why), asio::detached);
    co_return true;
}

awaitable<void> Bridge::reopen(std::string phone, std::string reason) {
    const std::string udid = std::move(phone);
    const std::string why = std::move(reason);
    const std::shared_ptr<bool> alive = alive_;
    // Anything the user did meanwhile (disconnect, another connect) wins.
    auto still_ours = [&] {
        return *alive && status_ == Status::reconnecting && lost_udid_ == udid;
    };
    for (int tries = 0; tries < REOPEN_TRIES; ++tries) {
        // Also before the first: a phone that ends every tunnel at once is
        // not asked again in a tight loop.
        const HoldSleep pause = reopen_pause_;
        co_await pause();
        if (!still_ours())
            co_return;
        if (!co_await attached(udid) || !still_ours())
            break;
        if (co_await reconnect(udid, true) || !still_ours())
            co_return;
    }
    if (!still_ours())
        co_return;
    device_log.warning(LOST_CONNECTION + why);
    change([&] {
        status_ = Status::error;
        error_ = LOST_CONNECTION + why;
        if (!reconnect_) {
            lost_udid_.reset();
            lost_fix_.reset();
        }
    });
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

awaitable<void> Bridge::send(std::shared_ptr<SpoofSession> open_session, std::array<double, 2> fix,
                             const Hold* hold) {
    // A local: g++ 12 mishandles coroutine parameters that lambdas capture.
    const std::shared_ptr<SpoofSession> open = std::move(open_session);
    std::optional<std::string> lost;
    {
        auto turn = co_await sends_.acquire();
        if (hold && (hold->stopped || sent_ != hold->seen || open->last_fix != fix))
            co_return;
        try {
            co_await open->set(fix[0], fix[1]);
            ++sent_;
        } catch (const DeviceError& e) {
            lost = friendly(e);
            connection_log().closed(open->instruments_logged, ClosedBy::phone, e.what());
        }
    }
    // Out of turn: dropping the session closes it, which waits for the turn.
    // A session opened again is given this position.
    if (lost && !co_await drop(open, *lost, fix))
        throw bridge_failure(LOST_CONNECTION + *lost);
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

void Bridge::start_hold(std::shared_ptr<SpoofSession> held) {
    stop_hold();
    hold_ = std::make_shared<Hold>();
    asio::co_spawn(executor_, hold(hold_, std::move(held), hold_sleep_),
                   asio::bind_cancellation_slot(hold_->wake.slot(), asio::detached));
}

void Bridge::stop_hold() {
    if (!hold_)
        return;
    hold_->stopped = true;
    // On the loop, with the hold kept: outside it the wake is queued, and the
    // hold may end and free its signal before the queued wake runs.
    asio::dispatch(executor_, [held = std::exchange(hold_, nullptr)] {
        if (held->sleeping)
            held->wake.emit(asio::cancellation_type::terminal);
    });
}

// Nothing here announces a change: a position sent again changes nothing
// the user sees, and the live state must not churn every interval.
awaitable<void> Bridge::hold(std::shared_ptr<Hold> state, std::shared_ptr<SpoofSession> held,
                             HoldSleep sleep) {
    for (;;) {
        // Nothing of the bridge is touched once stopped: it may be gone.
        if (state->stopped)
            co_return;
        state->seen = sent_;
        state->sleeping = true;
        co_await sleep();
        // Nothing of the bridge is touched once stopped: it may be gone.
        if (state->stopped)
            co_return;
        state->sleeping = false;
        if (sent_ != state->seen || !held->last_fix)
            continue;  // moving (the ticks send), or cleared
        try {
            co_await send(held, *held->last_fix, state.get());
        } catch (const std::exception& e) {
            // A lost phone has been told about by the send; anything else
            // leaves the session as a failed set does, and the next interval
            // tries again.
            if (state->stopped)
                co_return;
            device_log.warning(std::string("sending the position again failed: ") + e.what());
        }
    }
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

awaitable<bool> Bridge::reconnect(std::string phone, bool reopen) {
    const std::string udid = std::move(phone);
    const bool reopening = reopen;
    device_log.info(reopening ? "opening the phone's dropped connection again"
                              : "the lost phone is back: reconnecting");
    std::optional<std::array<double, 2>> fix;
    std::optional<std::string> failed;
    try {
        co_await connect_as(udid, reopening);
        // The newest position, unless one went out since the connect.
        fix = lost_fix_;
        if (fix && session_ && !session_->last_fix)
            co_await set_location((*fix)[0], (*fix)[1]);
    } catch (const std::exception& e) {
        failed = e.what();
    }
    if (failed) {
        // connect and set_location have said what went wrong.
        device_log.warning("reconnecting failed: " + *failed);
        co_return false;
    }
    // The phone dropped it again at once: a new reopening has begun.
    if (status_ != Status::connected)
        co_return true;
    change([&] {
        notice_ = reopening ? (fix ? REOPENED_AND_SENT : REOPENED)
                            : (fix ? RECONNECTED_AND_SENT : RECONNECTED);
    });
    co_return true;
}

std::vector<long long> ver_tuple(std::string_view text) {
    std::vector<long long> parts;
    std::size_t start = 0;
    for (;;) {
        const std::size_t dot = text.find('.', start);
        const std::string_view piece = text.substr(
            start, dot == std::string_view::npos ? std::string_view::npos : dot - start);
        long long n = 0;
        const bool numeric = !piece.empty() && piece.size() <= 18 &&
                             std::all_of(piece.begin(), piece.end(),
                                         [](unsigned char c) { return std::isdigit(c); });
        if (numeric)
            for (char c : piece)
                n = n * 10 + (c - '0');
        parts.push_back(n);
        if (dot == std::string_view::npos)
            break;
        start = dot + 1;
    }
    return parts;
}

awaitable<DeviceInfo> describe_phone(Lockdown& lockdown, UsbmuxEntry entry) {
    DeviceInfo info{std::move(entry.serial), "", "", "", std::move(entry.connection)};
    info.name = co_await lockdown.value("DeviceName", "iPhone");
    info.ios = co_await lockdown.ios_version();
    info.model = co_await lockdown.value("ProductType", "");
    co_return info;
}

IosPath ios_path(std::string_view ios) {
    const auto version = ver_tuple(ios);
    if (version < std::vector<long long>{17, 0})
        return IosPath::legacy;
    if (version < std::vector<long long>{17, 4})
        return IosPath::admin_tunnel;
    return IosPath::modern;
}

std::string friendly(std::string_view kind, std::string_view text) {
    const std::string message = text.empty() ? std::string(kind) : std::string(text);
    const std::string low = lower(message);
    auto has = [&](std::string_view name_part, std::string_view message_part) {
        return kind.find(name_part) != std::string_view::npos ||
               (!message_part.empty() && low.find(message_part) != std::string::npos);
    };
    if (has("PasswordRequired", "password"))
        return "Unlock the iPhone and try again.";
    if (has("NotTrusted", "trust"))
        return "Tap 'Trust' on the iPhone, enter its passcode, then retry.";
    if (has("DeveloperMode", "developer mode"))
        return "Turn on Developer Mode on the iPhone: Settings → Privacy & Security → Developer "
               "Mode, then reboot.";
    if (has("NoDeviceConnected", ""))
        return NO_IPHONE;
    if (has("AlreadyActive", "already active"))
        return "A tunnel is already open — disconnect first.";
    return std::string(kind) + ": " + message;
}

std::string friendly(const std::exception& failure) {
    if (const auto* f = dynamic_cast<const Failure*>(&failure))
        return friendly(f->kind(), f->what());
    return friendly("Error", failure.what());
}

std::string admin_tunnel_refusal(std::string_view ios) {
    // Nothing of ours opens the administrator-rights tunnel these versions
    // need, so the way out offered is the update, or the demo meanwhile.
    return "iOS " + std::string(ios) +
           " needs an admin-rights tunnel (iOS 17.0–17.3). Update the phone to 17.4 or newer, or "
           "run `make demo` to try Wandrel without the phone — see README.";
}

}  // namespace wandrel::device
