#pragma once

namespace wandrel::platform {

// A second handle on a connected socket a C library opened (its usbmuxd
// connection to a phone's service), which stays open when the library
// closes its own. Gives -1 when none can be had. On Windows the number is a
// Winsock socket, not a C runtime descriptor, so dup() cannot copy it.
int copy_socket(int socket);
// Closes such a handle (a C runtime close() would not, on Windows).
void close_socket(int socket);

}  // namespace wandrel::platform
