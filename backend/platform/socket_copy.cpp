#include "backend/platform/socket_copy.hpp"

#if defined(_WIN32)
#include <winsock2.h>
#else
#include <unistd.h>
#endif

namespace wandrel::platform {

#if defined(_WIN32)

int copy_socket(int socket) {
    WSAPROTOCOL_INFOW info{};
    if (WSADuplicateSocketW(static_cast<SOCKET>(socket), GetCurrentProcessId(), &info) != 0)
        return -1;
    // Overlapped, for the completion port Asio runs it on.
    const SOCKET copy = WSASocketW(FROM_PROTOCOL_INFO, FROM_PROTOCOL_INFO, FROM_PROTOCOL_INFO,
                                   &info, 0, WSA_FLAG_OVERLAPPED);
    return copy == INVALID_SOCKET ? -1 : static_cast<int>(copy);
}

void close_socket(int socket) {
    ::closesocket(static_cast<SOCKET>(socket));
}

#else

int copy_socket(int socket) {
    return ::dup(socket);
}

void close_socket(int socket) {
    ::close(socket);
}

#endif

}  // namespace wandrel::platform
