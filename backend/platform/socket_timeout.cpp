#include "backend/platform/socket_timeout.hpp"

#if defined(_WIN32)
#include <winsock2.h>
#else
#include <sys/socket.h>
#include <sys/time.h>
#endif

namespace wandrel::platform {

namespace {

#if defined(_WIN32)

void set_timeout(int socket, int option, std::chrono::milliseconds limit) {
    const DWORD ms = static_cast<DWORD>(limit.count());
    ::setsockopt(static_cast<SOCKET>(socket), SOL_SOCKET, option,
                 reinterpret_cast<const char*>(&ms), sizeof ms);
}

#else

void set_timeout(int socket, int option, std::chrono::milliseconds limit) {
    timeval tv{static_cast<time_t>(limit.count() / 1000),
               static_cast<suseconds_t>(limit.count() % 1000 * 1000)};
    ::setsockopt(socket, SOL_SOCKET, option, &tv, sizeof tv);
}

#endif

}  // namespace

void set_receive_timeout(int socket, std::chrono::milliseconds limit) {
    set_timeout(socket, SO_RCVTIMEO, limit);
}

void set_send_timeout(int socket, std::chrono::milliseconds limit) {
    set_timeout(socket, SO_SNDTIMEO, limit);
}

}  // namespace wandrel::platform
