// The sends to the phone, one at a time, and the hold that sends the last
// position again while nothing else goes out.
#include <utility>

#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/dispatch.hpp>

#include "backend/device/bridge.hpp"
#include "backend/device/connection_log.hpp"
#include "backend/device/device_log.hpp"
#include "backend/device/failure.hpp"

namespace wandrel::device {

namespace asio = boost::asio;
using asio::awaitable;

// The hold of one session: it ends once stopped, and is woken from its sleep
// to notice. A send under way is never cancelled: a message cut in half
// would leave the phone's channel unusable.
struct Bridge::Hold {
    asio::cancellation_signal wake;
    bool sleeping = false;
    bool stopped = false;
    std::uint64_t seen = 0;  // `sent_` when its last sleep began
};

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
        throw bridge_failure(lost_connection(*lost));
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

}  // namespace wandrel::device
