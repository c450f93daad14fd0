#pragma once

#include <memory>

#include <boost/asio/any_io_executor.hpp>

#include "backend/device/library.hpp"

namespace wandrel::device {

// What the user reads when they ask an imaginary phone for something only a
// real one has (its set-up, its Developer Mode, its disk image, a report).
inline constexpr const char* DEMO_HAS_NO_PHONE = "The demo uses no phone.";
inline constexpr const char* DEMO_NOTHING_TO_CHECK = "The demo uses no phone: nothing to check.";
inline constexpr const char* DEMO_NOTHING_TO_REPORT =
    "The demo uses no phone: there is nothing to report.";

// The phone of demo mode: listed, described and connected like a real one
// ("Demo iPhone", udid and iOS "demo", over USB), taking every position it
// is sent after a short wait and sending it nowhere.
std::shared_ptr<DeviceLibrary> make_demo_library(boost::asio::any_io_executor executor);

}  // namespace wandrel::device
