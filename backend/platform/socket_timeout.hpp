#pragma once

#include <chrono>

namespace wandrel::platform {

// Blocking receives on a connected socket (its number, as Asio's
// native_handle gives it) give up after `limit`: the call fails rather than
// waits. POSIX takes the time as a timeval, Winsock as milliseconds.
void set_receive_timeout(int socket, std::chrono::milliseconds limit);
// The same for blocking sends.
void set_send_timeout(int socket, std::chrono::milliseconds limit);

}  // namespace wandrel::platform
