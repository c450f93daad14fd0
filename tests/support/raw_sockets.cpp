/*
 * Builds HTTP requests as plain text and drives blocking TCP sockets against 127.0.0.1. The socket
 * helpers share no state: the caller owns the socket and passes it from connecting to waiting and
 * draining. Only send_raw opens and closes a connection of its own.
 */
#include "tests/support/raw_sockets.hpp"

#include <poll.h>
#include <sys/socket.h>

#include <cerrno>

#include <boost/asio/connect.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/write.hpp>

#include "backend/platform/socket_timeout.hpp"

namespace wandrel::testing {

namespace asio = boost::asio;
using tcp = asio::ip::tcp;

std::string request_text(const std::string& host, const std::string& method,
                         const std::string& target, const std::string& body,
                         const std::string& extra) {
    // Content-Length goes out even without a body: "{}" gives 2 and a Content-Type line, an empty
    // body gives 0 and none.
    return method + " " + target + " HTTP/1.1\r\nHost: " + host + "\r\n" + extra +
           (body.empty() ? "" : "Content-Type: application/json\r\n") +
           "Content-Length: " + std::to_string(body.size()) + "\r\nConnection: close\r\n\r\n" +
           body;
}

void open_small(tcp::socket& socket, unsigned short port) {
    socket.open(tcp::v4());
    // Set before connecting, because TCP settles its window scaling in the handshake.
    socket.set_option(asio::socket_base::receive_buffer_size(4096));
    socket.connect({asio::ip::make_address("127.0.0.1"), port});
}

void set_receive_timeout(tcp::socket& socket, std::chrono::milliseconds limit) {
    platform::set_receive_timeout(socket.native_handle(), limit);
}

bool readable_within(tcp::socket& socket, std::chrono::milliseconds limit) {
    pollfd waiting{socket.native_handle(), POLLIN, 0};
    return ::poll(&waiting, 1, static_cast<int>(limit.count())) == 1;
}

bool ends_within(tcp::socket& socket, std::chrono::milliseconds limit, std::size_t* received) {
    set_receive_timeout(socket, limit);
    char sink[65536];
    std::size_t total = 0;
    ssize_t n = 0;
    while ((n = ::recv(socket.native_handle(), sink, sizeof sink, 0)) > 0)
        total += static_cast<std::size_t>(n);
    if (received)
        *received = total;
    // A reset counts as closed too; a timed-out recv returns -1 with another errno, giving false.
    return n == 0 || errno == ECONNRESET;
}

void send_raw(unsigned short port, const std::string& bytes) {
    try {
        asio::io_context io;
        tcp::socket s(io);
        s.connect({asio::ip::make_address("127.0.0.1"), port});
        asio::write(s, asio::buffer(bytes));
        // Ends only the sending side, so the peer sees the end of input while its reply can still
        // be drained until an error or end of stream.
        s.shutdown(tcp::socket::shutdown_send);
        char buf[4096];
        boost::system::error_code ec;
        while (!ec)
            s.read_some(asio::buffer(buf), ec);
    } catch (...) {
    }
}

}  // namespace wandrel::testing
