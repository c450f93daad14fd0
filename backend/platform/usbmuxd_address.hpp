#pragma once

#include <string>

namespace wandrel::platform {

// Where usbmuxd listens when USBMUXD_SOCKET_ADDRESS says nothing, in that
// variable's form: its UNIX socket here; on Windows, Apple Mobile Device
// Service's TCP port on loopback.
std::string default_usbmuxd_address();

}  // namespace wandrel::platform
