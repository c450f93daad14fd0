#pragma once

#include <functional>
#include <string>
#include <string_view>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include "backend/device/library.hpp"

namespace wandrel::device {

// Where usbmuxd listens: USBMUXD_SOCKET_ADDRESS ("UNIX:/path", "host:port"
// or "[v6]:port") when set, else its system socket.
std::string usbmuxd_address();

// Subscribes to usbmuxd's attach and detach messages on `executor` and hands
// each to `on_event` (which must return at once). usbmuxd starts with one
// attach per phone already there. Runs until the subscription ends: throws
// DeviceError when usbmuxd can't be reached or goes away, and completes only
// when cancelled.
boost::asio::awaitable<void> follow_usbmuxd(boost::asio::any_io_executor executor,
                                            std::function<void(const DeviceEvent&)> on_event);

}  // namespace wandrel::device
