/*
 * Plays a phone library with a single phone, PHONE-1, so that server tests can run connecting,
 * losing and regaining a phone without hardware. The objects are made in a chain: open_lockdown
 * gives a Lockdown, which makes a Tunnel, which makes Instruments, which makes a Location. The
 * whole chain shares one Journal, where positions are recorded under the number of the session
 * they were given to. plug needs follow_devices to have run first, because that is where the
 * listener and the executor it posts to come from.
 */
#pragma once

#include <array>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "backend/device/library.hpp"

namespace wandrel::testing {

// A phone library that opens every phone at once: the bridge's statuses
// reach the clients as they happen. The test plugs and pulls its phone, and
// reads every position each session was given.
class ReadyPhones : public wandrel::device::DeviceLibrary {
  public:
    template <typename T>
    using task = boost::asio::awaitable<T>;
    using DeviceEvent = wandrel::device::DeviceEvent;

    // Held by shared_ptr from the library and from every channel made, so the records outlive a
    // session that the server has dropped. The mutex is needed because the server writes here
    // while the test's thread reads.
    struct Journal {
        std::mutex mutex;
        int sessions = 0;
        std::vector<std::pair<int, std::array<double, 2>>> fixes;  // session, position
        bool revealed = false;
        // Makes Location::set throw a std::logic_error, a type that is not one of the device
        // failures, so the server has to treat it as unexpected.
        bool set_breaks = false;
    };
    std::shared_ptr<Journal> journal = std::make_shared<Journal>();
    // The total that mount_image reports progress against. open_lockdown copies it into the
    // Lockdown it makes, so a test must set it before connecting; zero means no progress is
    // reported.
    std::uint64_t upload = 0;

    struct Location : wandrel::device::LocationChannel {
        Location(std::shared_ptr<Journal> j, int session)
            : journal(std::move(j)), session(session) {}
        // Throws before the position is recorded, so a broken set leaves no fix behind. The lock
        // is never held across a suspension, as the body awaits nothing.
        task<void> set(double lat, double lon) override {
            std::lock_guard lock(journal->mutex);
            if (journal->set_breaks)
                throw std::logic_error("a broken invariant");
            journal->fixes.push_back({session, {lat, lon}});
            co_return;
        }
        task<void> clear() override { co_return; }
        task<void> enter() override { co_return; }
        task<void> leave() override { co_return; }
        std::shared_ptr<Journal> journal;
        int session;
    };
    struct Instruments : wandrel::device::InstrumentsChannel {
        explicit Instruments(std::shared_ptr<Journal> j) : journal(std::move(j)) {}
        task<void> enter() override { co_return; }
        task<void> leave() override { co_return; }
        // Numbers are handed out under the lock and only rise, starting from 1. A fix with a
        // higher number therefore belongs to a channel made later, which is how a test recognises
        // a reconnected session.
        std::shared_ptr<wandrel::device::LocationChannel> location_channel() override {
            std::lock_guard lock(journal->mutex);
            return std::make_shared<Location>(journal, ++journal->sessions);
        }
        std::shared_ptr<Journal> journal;
    };
    struct Tunnel : wandrel::device::PhoneTunnel {
        explicit Tunnel(std::shared_ptr<Journal> j) : journal(std::move(j)) {}
        task<void> open() override { co_return; }
        task<void> install_image(wandrel::device::UploadProgress) override { co_return; }
        std::shared_ptr<wandrel::device::InstrumentsChannel> create_instruments() override {
            return std::make_shared<Instruments>(journal);
        }
        task<void> close() override { co_return; }
        std::shared_ptr<Journal> journal;
    };
    struct Lockdown : wandrel::device::Lockdown {
        Lockdown(std::shared_ptr<Journal> j, std::uint64_t upload)
            : journal(std::move(j)), upload(upload) {}
        task<std::string> value(std::string key, std::string fallback) override {
            co_return key == "DeviceName" ? "Test iPhone" : fallback;
        }
        task<std::string> ios_version() override { co_return "17.5"; }
        // Reports from zero to the total in quarters: an upload of 4000 gives 0, 1000, 2000, 3000
        // and 4000, five calls in all. With an upload of 0 the loop condition fails at once and
        // progress is never called.
        task<wandrel::device::ImageRoute> mount_image(
            wandrel::device::UploadProgress progress) override {
            for (std::uint64_t done = 0; upload && done <= upload; done += upload / 4)
                progress(done, upload);
            co_return wandrel::device::ImageRoute::mounter;
        }
        task<wandrel::device::ImageStatus> image_status() override {
            co_return wandrel::device::ImageStatus{false, "", std::nullopt};
        }
        // Off on purpose for the setup report, whose Developer Mode step then has something to do
        // and offers the reveal action.
        task<std::optional<bool>> developer_mode() override { co_return false; }
        task<void> reveal_developer_mode() override {
            std::lock_guard lock(journal->mutex);
            journal->revealed = true;
            co_return;
        }
        // Uses session 0, which location_channel never gives out, so fixes made by this way of
        // simulating can be told from those made through the tunnel.
        task<std::shared_ptr<wandrel::device::LocationSimulation>> simulate_location_service()
            override {
            co_return std::make_shared<Location>(journal, 0);
        }
        std::shared_ptr<wandrel::device::PhoneTunnel> create_tunnel() override {
            return std::make_shared<Tunnel>(journal);
        }
        task<void> close() override { co_return; }
        std::shared_ptr<Journal> journal;
        std::uint64_t upload;
    };
    task<std::vector<wandrel::device::UsbmuxEntry>> list_devices() override {
        if (!plugged_)
            co_return std::vector<wandrel::device::UsbmuxEntry>{};
        co_return std::vector<wandrel::device::UsbmuxEntry>{{"PHONE-1", "USB"}};
    }
    task<std::shared_ptr<wandrel::device::Lockdown>> open_lockdown(
        std::string, std::optional<std::string>) override {
        co_return std::make_shared<Lockdown>(journal, upload);
    }
    // Keeps the listener and the executor for plug, then tells of the phone already plugged in, so
    // a server that starts late still learns of it.
    task<void> follow_devices(std::function<void(const DeviceEvent&)> on_event) override {
        listener_ = std::move(on_event);
        loop_ = co_await boost::asio::this_coro::executor;
        listener_({DeviceEvent::Kind::listening, "", ""});
        if (plugged_)
            listener_({DeviceEvent::Kind::attached, "PHONE-1", "USB"});
        // Set last: once plug sees it true, listener_ and loop_ are already in place.
        following_ = true;
        // A timer that never expires keeps the coroutine suspended until it is cancelled.
        // redirect_error puts the cancellation into ec, so the coroutine then ends without
        // throwing.
        boost::asio::steady_timer forever(loop_, boost::asio::steady_timer::time_point::max());
        boost::system::error_code ec;
        co_await forever.async_wait(boost::asio::redirect_error(boost::asio::use_awaitable, ec));
    }

    // From the test's thread.
    void plug(bool in) {
        // Waits up to 5 s, 500 rounds of 10 ms, for the server to start following.
        for (int i = 0; i < 500 && !following_; ++i)
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        // Posted so that plugged_ changes and the listener runs on the executor follow_devices was
        // started on, not on the test's thread. plug returns without waiting for the event to be
        // handled.
        boost::asio::post(loop_, [this, in] {
            plugged_ = in;
            listener_({in ? DeviceEvent::Kind::attached : DeviceEvent::Kind::detached, "PHONE-1",
                       in ? "USB" : ""});
        });
    }
    // Returns a copy made under the lock, so the caller can go through it while the server adds
    // more.
    std::vector<std::pair<int, std::array<double, 2>>> fixes() {
        std::lock_guard lock(journal->mutex);
        return journal->fixes;
    }

  private:
    bool plugged_ = true;
    std::atomic<bool> following_{false};
    std::function<void(const DeviceEvent&)> listener_;
    boost::asio::any_io_executor loop_;
};

}  // namespace wandrel::testing
