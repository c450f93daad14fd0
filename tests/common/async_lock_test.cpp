#include "backend/common/async_lock.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <deque>
#include <exception>
#include <iterator>
#include <optional>
#include <vector>

#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/system/system_error.hpp>

namespace {

namespace asio = boost::asio;
using wandrel::AsyncLock;

bool aborted(const std::exception_ptr& e) {
    try {
        std::rethrow_exception(e);
    } catch (const boost::system::system_error& error) {
        return error.code() == asio::error::operation_aborted;
    } catch (...) {
        return false;
    }
}

struct Record {
    std::vector<int> acquired;
    int holding = 0;
    int most_holding = 0;
};

// Parameters, not lambda captures: the coroutine outlives the closure.
asio::awaitable<void> take_and_hold(AsyncLock& lock, int id, Record& record) {
    auto held = co_await lock.acquire();
    record.acquired.push_back(id);
    record.most_holding = std::max(record.most_holding, ++record.holding);
    struct Leave {
        int& holding;
        ~Leave() { --holding; }
    } leave{record.holding};
    // Holds it across a suspension, so that a second holder would show.
    co_await asio::post(co_await asio::this_coro::executor, asio::use_awaitable);
}

// Runs what is ready and nothing more. A loop that ran out of work stops,
// hence the restart.
void settle(asio::io_context& io) {
    io.restart();
    io.poll();
}

// One holder takes the lock, then waiters 0, 1, … ask for it in that order
// while it is held; some are cancelled, and then the holder lets go.
TEST(AsyncLock, HandsTheLockOverInRequestOrder) {
    struct Case {
        const char* name;
        int waiters;
        std::vector<int> cancelled;  // cancelled while queued, before the holder lets go
        // Cancelled in the same step as the hand-over, so the cancellation
        // crosses the grant: either outcome is fine, but the lock must not
        // be stranded and nobody else may be skipped.
        std::vector<int> cancelled_at_handover;
        std::vector<int> acquired;  // in this order, leaving out the crossing ones
    };
    const Case cases[] = {
        {"no waiters: letting go frees the lock", 0, {}, {}, {}},
        {"waiters get it first come, first served", 4, {}, {}, {0, 1, 2, 3}},
        {"a cancelled waiter in the middle leaves the queue", 3, {1}, {}, {0, 2}},
        {"a cancelled first waiter leaves the queue", 3, {0}, {}, {1, 2}},
        {"a cancelled last waiter leaves the queue", 3, {2}, {}, {0, 1}},
        {"every waiter cancelled: the lock is free after the holder", 3, {0, 1, 2}, {}, {}},
        {"cancelled as it is handed the lock: the rest still get it", 3, {}, {0}, {1, 2}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        asio::io_context io;
        AsyncLock lock(io.get_executor());

        std::optional<AsyncLock::Held> holder;
        asio::co_spawn(
            io, [&]() -> asio::awaitable<void> { holder.emplace(co_await lock.acquire()); },
            asio::detached);
        settle(io);
        ASSERT_TRUE(holder.has_value());
        ASSERT_TRUE(lock.locked());

        Record record;
        const auto& acquired = record.acquired;
        std::vector<std::optional<std::exception_ptr>> ended(c.waiters);
        std::deque<asio::cancellation_signal> signals(c.waiters);
        for (int i = 0; i < c.waiters; ++i) {
            asio::co_spawn(io, take_and_hold(lock, i, record),
                           asio::bind_cancellation_slot(
                               signals[i].slot(), [&, i](std::exception_ptr e) { ended[i] = e; }));
            settle(io);  // it is queued before the next one asks
        }
        EXPECT_TRUE(acquired.empty());

        for (int i : c.cancelled)
            signals[i].emit(asio::cancellation_type::terminal);
        settle(io);
        for (int i : c.cancelled) {
            ASSERT_TRUE(ended[i].has_value()) << "waiter " << i;
            EXPECT_TRUE(aborted(*ended[i])) << "waiter " << i;
        }
        EXPECT_TRUE(acquired.empty());
        EXPECT_TRUE(lock.locked());

        for (int i : c.cancelled_at_handover)
            signals[i].emit(asio::cancellation_type::terminal);
        holder.reset();
        settle(io);

        std::vector<int> in_order;
        std::ranges::copy_if(acquired, std::back_inserter(in_order), [&](int i) {
            return std::ranges::count(c.cancelled_at_handover, i) == 0;
        });
        EXPECT_EQ(in_order, c.acquired);
        for (int i : c.cancelled)
            EXPECT_EQ(std::ranges::count(acquired, i), 0) << "cancelled waiter " << i;
        EXPECT_LE(record.most_holding, 1);
        for (int i = 0; i < c.waiters; ++i)
            EXPECT_TRUE(ended[i].has_value()) << "waiter " << i << " still waits";
        for (int i : c.acquired)
            EXPECT_FALSE(ended[i] && *ended[i]) << "waiter " << i << " failed";
        EXPECT_FALSE(lock.locked());

        // Free again: the next request gets it at once.
        bool again = false;
        asio::co_spawn(
            io,
            [&]() -> asio::awaitable<void> {
                auto held = co_await lock.acquire();
                again = lock.locked();
            },
            asio::detached);
        settle(io);
        EXPECT_TRUE(again);
        EXPECT_FALSE(lock.locked());
    }
}

}  // namespace
