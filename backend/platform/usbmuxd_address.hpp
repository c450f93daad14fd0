#pragma once

#include <string>

namespace wandrel::platform {

// Where usbmuxd listens when USBMUXD_SOCKET_ADDRESS says nothing, in that
// variable's form: its UNIX socket here; on Windows, Apple Mobile Device
// Service's TCP port on loopback.
std::string default_usbmuxd_address();

// What the user reads when usbmuxd, which every phone is reached through,
// does not answer: what to do on this system.
#if defined(__linux__)
inline constexpr const char* USBMUXD_UNREACHABLE =
    "Can't reach usbmuxd. On Linux install and start it (sudo apt install usbmuxd), then plug "
    "the phone in again and unlock it.";
#elif defined(_WIN32)
// Apple's app brings Apple Mobile Device Service, which plays usbmuxd's part.
inline constexpr const char* USBMUXD_UNREACHABLE =
    "Can't reach usbmuxd. On Windows install iTunes (or Apple Devices, Apple's app in the "
    "Microsoft Store), then plug the phone in and unlock it.";
#else
inline constexpr const char* USBMUXD_UNREACHABLE =
    "Can't reach usbmuxd. On Windows install iTunes (or Apple Devices); on macOS make sure the "
    "phone is plugged in and unlocked.";
#endif

// Whether a usbmuxd of this machine's own is installed, one the user could
// start (on Linux, a program on the PATH or in the system's folders); never
// where Apple's service plays its part, nor when USBMUXD_SOCKET_ADDRESS names
// someone else's.
bool usbmuxd_installed();

}  // namespace wandrel::platform
