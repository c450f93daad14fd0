#pragma once

// A connection a C library opened and hands over as a descriptor (usbmuxd's
// connection to a phone's service), taken by Asio as a stream. Only the
// file that needs it includes this: it brings in Asio's socket headers.
#if defined(_WIN32)
#include <boost/asio/ip/tcp.hpp>
#else
#include <boost/asio/posix/stream_descriptor.hpp>
#endif

namespace wandrel::platform {

#if defined(_WIN32)

// Windows has no stream descriptors; usbmuxd (Apple Mobile Device Service)
// is reached over TCP on loopback, so the handle is a TCP socket.
using HandedSocket = boost::asio::ip::tcp::socket;

inline HandedSocket take_handed_socket(const boost::asio::any_io_executor& executor, int fd) {
    HandedSocket socket(executor);
    socket.assign(boost::asio::ip::tcp::v4(), static_cast<HandedSocket::native_handle_type>(fd));
    return socket;
}

#else

using HandedSocket = boost::asio::posix::stream_descriptor;

inline HandedSocket take_handed_socket(const boost::asio::any_io_executor& executor, int fd) {
    return HandedSocket(executor, fd);
}

#endif

}  // namespace wandrel::platform
