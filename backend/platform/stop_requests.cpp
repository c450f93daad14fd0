#include "backend/platform/stop_requests.hpp"

#include <boost/asio/io_context.hpp>

#if defined(_WIN32)
#include <windows.h>

#include <boost/asio/post.hpp>
#include <chrono>
#include <condition_variable>
#include <mutex>
#else
#include <boost/asio/signal_set.hpp>
#include <csignal>
#endif

namespace wandrel::platform {

#if defined(_WIN32)

namespace {

struct Listener {
    boost::asio::io_context& io;
    std::function<void()> on_stop;
};

// The console's handler runs on a thread of its own, with no argument to
// carry the listener: one listener at a time, behind a lock.
std::mutex listener_lock;
std::condition_variable listener_gone;
Listener* listener = nullptr;

// The system allows about five seconds after a close, longer after log-off.
constexpr auto STOP_WAIT = std::chrono::milliseconds(4500);

BOOL WINAPI on_console_event(DWORD event) {
    std::unique_lock lock(listener_lock);
    if (!listener)
        return FALSE;
    boost::asio::post(listener->io, listener->on_stop);
    if (event == CTRL_C_EVENT || event == CTRL_BREAK_EVENT)
        return TRUE;
    // Returning lets the system end the process at once: the phones would keep
    // their simulated position.
    listener_gone.wait_for(lock, STOP_WAIT, [] { return listener == nullptr; });
    return TRUE;
}

}  // namespace

struct StopRequests::Impl : Listener {};

StopRequests::StopRequests(boost::asio::io_context& io, std::function<void()> on_stop)
    : impl_(new Impl{{io, std::move(on_stop)}}) {
    std::lock_guard lock(listener_lock);
    listener = impl_.get();
    ::SetConsoleCtrlHandler(on_console_event, TRUE);
}

StopRequests::~StopRequests() {
    {
        std::lock_guard lock(listener_lock);
        listener = nullptr;
        listener_gone.notify_all();
    }
    // Only once a waiting handler is free to return.
    ::SetConsoleCtrlHandler(on_console_event, FALSE);
}

#else

struct StopRequests::Impl {
    boost::asio::signal_set signals;
};

StopRequests::StopRequests(boost::asio::io_context& io, std::function<void()> on_stop)
    : impl_(new Impl{boost::asio::signal_set(io, SIGINT, SIGTERM)}) {
    impl_->signals.async_wait(
        [on_stop = std::move(on_stop)](const boost::system::error_code& ec, int) {
            if (!ec)
                on_stop();
        });
}

StopRequests::~StopRequests() = default;

#endif

}  // namespace wandrel::platform
