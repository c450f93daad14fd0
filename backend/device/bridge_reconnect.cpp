// A session's phone gone (lost) or its channel ended by the phone (dropped),
// and opening it again.
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/post.hpp>

#include "backend/device/bridge.hpp"
#include "backend/device/connection_log.hpp"
#include "backend/device/device_log.hpp"
#include "backend/device/failure.hpp"
#include "backend/device/wire/byte_stream.hpp"

namespace wandrel::device {

namespace asio = boost::asio;
using asio::awaitable;

namespace {

constexpr const char* LOST_CONNECTION = "Lost the phone connection: ";
constexpr const char* RECONNECTED = "Reconnected to the phone.";
constexpr const char* RECONNECTED_AND_SENT =
    "Reconnected to the phone and sent its last position again.";
constexpr const char* REOPENED = "The phone closed its connection; reconnected to it.";
constexpr const char* REOPENED_AND_SENT =
    "The phone closed its connection; reconnected to it and sent its last position again.";

}  // namespace

std::string Bridge::lost_connection(std::string_view why) {
    return LOST_CONNECTION + std::string(why);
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
    device_log.warning(lost_connection(why));
    change([&] {
        session_.reset();
        status_ = Status::error;
        error_ = lost_connection(why);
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
    device_log.warning(lost_connection(why));
    change([&] {
        status_ = Status::error;
        error_ = lost_connection(why);
        if (!reconnect_) {
            lost_udid_.reset();
            lost_fix_.reset();
        }
    });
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

}  // namespace wandrel::device
