#pragma once

#include <cstddef>
#include <memory>

#include "backend/device/library.hpp"

namespace wandrel::device {

// What the user reads when they ask an imaginary phone for something only a
// real one has (its set-up, its Developer Mode, its disk image, a report).
inline constexpr const char* DEMO_HAS_NO_PHONE = "The demo uses no phone.";
inline constexpr const char* DEMO_NOTHING_TO_CHECK = "The demo uses no phone: nothing to check.";
inline constexpr const char* DEMO_NOTHING_TO_REPORT =
    "The demo uses no phone: there is nothing to report.";

// The udid of the demo's own phone, connected from the start.
inline constexpr const char* DEMO_OWN_UDID = "demo";

// The most imaginary phones a demo offers.
inline constexpr std::size_t MAX_DEMO_PHONES = 10;

// The phones of demo mode: listed, described and connected like real ones,
// each taking every position it is sent after a short wait and sending it
// nowhere. The first ("Demo iPhone", udid and iOS "demo", over USB) is the
// demo's own and stays connected whatever is pressed; with more (up to
// MAX_DEMO_PHONES) the others ("Demo iPhone 2", udid "demo-2", ...) are
// plugged in from the start and come and go like real ones.
std::shared_ptr<DeviceLibrary> make_demo_library(std::size_t phones = 1);

}  // namespace wandrel::device
