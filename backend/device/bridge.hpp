#pragma once

#include <array>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include "backend/common/async_lock.hpp"
#include "backend/device/advice.hpp"
#include "backend/device/device_info.hpp"
#include "backend/device/library.hpp"
#include "backend/device/spoof_session.hpp"
#include "backend/platform/usbmuxd_address.hpp"

namespace wandrel::device {

// What the user reads when usbmuxd does not answer, for this system.
inline constexpr const char* USBMUXD_UNREACHABLE = platform::USBMUXD_UNREACHABLE;

// How long a phone on iOS 17.4 or later that is not being moved goes
// without hearing its simulated position before it is sent again: iOS 18
// and later let a simulated position fade back to the real one after a
// while without news (even with the session open); one small message every
// few seconds is nothing next to the ticks of a route. Phones before iOS 17
// are not told again: they keep a position after its connection closes, and
// every command there costs a connection of its own.
inline constexpr std::chrono::seconds HOLD_INTERVAL{5};

// When a phone on iOS 17.4 or later ends its tunnel or its instruments'
// connection while its cable is still in (usbmuxd still lists it), the
// session is opened again this many times, after a pause each, before the
// phone counts as lost.
inline constexpr int REOPEN_TRIES = 3;
inline constexpr std::chrono::seconds REOPEN_PAUSE{2};

// Lists phones, opens one location session at a time by the phone's iOS
// version, and turns device failures into advice for the user.
class Bridge {
  public:
    enum class Status {
        idle,
        connecting,
        opening_tunnel,
        mounting_image,
        starting_location,
        connected,
        reconnecting,  // the phone ended the session's channel: opening it again
        error
    };

    // Waits one hold interval; ends early (by throwing or returning) when
    // the coroutine that awaits it is cancelled.
    using HoldSleep = std::function<boost::asio::awaitable<void>()>;

    Bridge(boost::asio::any_io_executor executor, std::shared_ptr<DeviceLibrary> library);
    ~Bridge();
    Bridge(const Bridge&) = delete;
    Bridge& operator=(const Bridge&) = delete;

    boost::asio::awaitable<std::vector<DeviceInfo>> list_devices();
    boost::asio::awaitable<DeviceInfo> connect(std::optional<std::string> udid = std::nullopt);
    boost::asio::awaitable<void> disconnect();
    boost::asio::awaitable<void> set_location(double lat, double lon);
    boost::asio::awaitable<void> clear_location();
    std::shared_ptr<SpoofSession> require() const;

    // Follows phones being plugged in and pulled out for as long as it runs
    // (until cancelled): keeps phones() current, notices the session's phone
    // going and, unless turned off, reconnects it when it comes back. When
    // usbmuxd can't be reached or goes away it tries again, waiting longer
    // each time (up to half a minute).
    boost::asio::awaitable<void> follow_devices();
    // Whether a lost phone is reconnected when it comes back (on by default).
    void set_reconnect(bool on) { reconnect_ = on; }
    // For bridges of other phones, which do not follow usbmuxd themselves:
    // told of every phone pulled out, and of every phone plugged in once
    // it is described. Must return at once.
    using PhoneEvents = std::function<void(const DeviceEvent& event, const DeviceInfo* described)>;
    void on_phone_event(PhoneEvents listener) { on_phone_event_ = std::move(listener); }
    // What a bridge that follows usbmuxd does when its session's phone goes
    // or its lost phone comes back; for a bridge that is told by another.
    void phone_detached(const std::string& serial);
    void phone_attached(const DeviceInfo& info);
    // While a session on iOS 17.4 or later is open, its last position is
    // sent again whenever a whole hold interval passed without a send (a
    // route's ticks, a teleport) and without a clear. This replaces the interval's sleep
    // (HOLD_INTERVAL by default) for sessions opened from now on; tests end each one by hand.
    void set_hold_sleep(HoldSleep sleep) { hold_sleep_ = std::move(sleep); }
    // Replaces the pause before each attempt to open a session again
    // (REOPEN_PAUSE by default).
    void set_reopen_pause(HoldSleep pause) { reopen_pause_ = std::move(pause); }

    Status status() const { return status_; }
    // "idle", "connecting", "opening tunnel", "mounting developer image",
    // "starting location service", "connected", "reconnecting" or "error".
    std::string_view status_text() const { return status_text(status_); }
    static std::string_view status_text(Status status);
    // Every status's text, in the order of Status.
    static std::vector<std::string_view> status_texts();
    // Advice from the last failed connect.
    const std::optional<std::string>& error() const { return error_; }
    // The open session, or null.
    std::shared_ptr<const SpoofSession> session() const { return session_; }
    // The phones attached now; none while not followed or while usbmuxd
    // can't be reached.
    const std::optional<std::vector<DeviceInfo>>& phones() const { return phones_; }
    struct Progress {
        std::uint64_t done = 0;
        std::uint64_t total = 0;
        friend bool operator==(const Progress&, const Progress&) = default;
    };
    // How far the disk image's upload is, while one runs.
    const std::optional<Progress>& progress() const { return progress_; }
    // A lost phone will be reconnected when it comes back, or is being
    // reconnected now.
    bool reconnecting() const { return lost_udid_.has_value(); }
    // News for the user from the last thing that happened by itself.
    const std::optional<std::string>& notice() const { return notice_; }

    // Called at once after each step that changed the status, the error or
    // the session (stored or forgotten); must return at once. One listener:
    // a second call replaces the first.
    void on_change(std::function<void()> listener);

  private:
    struct Hold;

    // Runs `step`, then tells the listener if it changed anything.
    void change(const std::function<void()>& step);
    void change_status(Status next);

    // The phone a connect opens, and the lockdown client it was described
    // through when it had to be (none when the followed list knew it).
    struct Target {
        DeviceInfo info;
        std::shared_ptr<Lockdown> client;
    };
    boost::asio::awaitable<Target> find_target(std::optional<std::string> udid);
    boost::asio::awaitable<std::shared_ptr<SpoofSession>> open_legacy(
        const DeviceInfo& target, std::shared_ptr<Lockdown> client);
    boost::asio::awaitable<std::shared_ptr<SpoofSession>> open_modern(
        const DeviceInfo& target, std::shared_ptr<Lockdown> client);
    boost::asio::awaitable<DeviceInfo> connect_as(std::optional<std::string> udid, bool reopening);
    boost::asio::awaitable<DeviceInfo> pick_and_open(std::optional<std::string> udid);
    // A lockdown client the connection log follows.
    boost::asio::awaitable<std::shared_ptr<Lockdown>> open_lockdown(
        std::string udid, std::optional<std::string> connection);
    // With `give_back`, the phone is given its real position first.
    boost::asio::awaitable<void> close_session_locked(bool give_back = true);
    // What usbmuxd lists; the advice for an unreachable usbmuxd otherwise.
    boost::asio::awaitable<std::vector<UsbmuxEntry>> usbmux_entries();
    boost::asio::awaitable<DeviceInfo> info_for(std::string udid);
    boost::asio::awaitable<DeviceInfo> describe(UsbmuxEntry entry);
    UploadProgress upload_progress();

    // Sends through `open`, one send at a time; a phone that is gone is lost.
    // With `hold`, a re-send of `fix` that is dropped if anything went out,
    // was cleared or was closed since the hold last looked.
    boost::asio::awaitable<void> send(std::shared_ptr<SpoofSession> open, std::array<double, 2> fix,
                                      const Hold* hold = nullptr);
    void start_hold(std::shared_ptr<SpoofSession> held);
    void stop_hold();
    boost::asio::awaitable<void> hold(std::shared_ptr<Hold> state,
                                      std::shared_ptr<SpoofSession> held, HoldSleep sleep);

    // The error a lost phone leaves, with why it was lost.
    static std::string lost_connection(std::string_view why);
    // Closes `lost` (if it is still the session) and tells why.
    boost::asio::awaitable<void> lose(std::shared_ptr<SpoofSession> lost, std::string why);
    // The listener for the phone ending the session's tunnel (or only its
    // instruments connection): the session is opened again at once instead
    // of at the next send.
    std::function<void()> ended_by_phone(const std::shared_ptr<SpoofSession>& opened,
                                         const char* why, bool whole_tunnel);
    // The phone ended `dropped`'s channel: opens it again with `fix` (or,
    // without one, the session's last position) while the phone is still
    // attached (true), loses it otherwise.
    boost::asio::awaitable<bool> drop(std::shared_ptr<SpoofSession> dropped, std::string why,
                                      std::optional<std::array<double, 2>> fix);
    boost::asio::awaitable<void> reopen(std::string udid, std::string why);
    boost::asio::awaitable<bool> attached(std::string udid);
    void on_device_event(const DeviceEvent& event);
    boost::asio::awaitable<void> add_phone(UsbmuxEntry entry);
    // Opens the lost phone again and gives it its last position; with
    // `reopening`, under the status "reconnecting". Whether it worked.
    boost::asio::awaitable<bool> reconnect(std::string udid, bool reopening = false);

    std::shared_ptr<DeviceLibrary> library_;
    AsyncLock lock_;
    // Sets and clears take turns on the session's one channel.
    AsyncLock sends_;
    std::uint64_t sent_ = 0;  // positions that went out, of every session
    std::shared_ptr<Hold> hold_;
    HoldSleep hold_sleep_;
    HoldSleep reopen_pause_;
    bool reopening_ = false;  // the connect under way opens a dropped session again
    // Cleared when the bridge goes, for what the tunnel calls back.
    std::shared_ptr<bool> alive_ = std::make_shared<bool>(true);
    std::shared_ptr<SpoofSession> session_;
    Status status_ = Status::idle;
    std::optional<std::string> error_;
    std::optional<Progress> progress_;
    std::optional<std::vector<DeviceInfo>> phones_;
    std::vector<std::string> attached_;  // by usbmuxd's word, described or not
    bool reconnect_ = true;
    std::optional<std::string> lost_udid_;
    std::optional<std::array<double, 2>> lost_fix_;
    std::optional<std::string> notice_;
    std::function<void()> on_change_;
    PhoneEvents on_phone_event_;
    boost::asio::any_io_executor executor_;
};

}  // namespace wandrel::device
