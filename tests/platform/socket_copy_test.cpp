#include "backend/platform/socket_copy.hpp"

#include <gtest/gtest.h>

#include <string>

#include <boost/asio/detail/socket_types.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/write.hpp>

namespace {

namespace asio = boost::asio;
using tcp = asio::ip::tcp;
using wandrel::platform::close_socket;
using wandrel::platform::copy_socket;

// A connection on loopback, as the phone library hands one over: its own
// end a plain socket of the system's (one Asio has not taken: a Windows
// socket goes to one completion port only), and the phone's end.
struct Connection {
    asio::io_context io;
    tcp::socket phone{io};
    int ours = -1;
    Connection() {
        tcp::acceptor listener(io, {asio::ip::make_address("127.0.0.1"), 0});
        ours = static_cast<int>(::socket(AF_INET, SOCK_STREAM, 0));
        sockaddr_in to{};
        to.sin_family = AF_INET;
        to.sin_port = htons(listener.local_endpoint().port());
        to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        EXPECT_EQ(::connect(ours, reinterpret_cast<sockaddr*>(&to), sizeof to), 0);
        listener.accept(phone);
    }
};

// The copy carries the connection on after the library has closed its own
// handle, both ways.
TEST(SocketCopy, OutlivesTheLibrarysHandle) {
    Connection c;
    const int copy = copy_socket(c.ours);
    ASSERT_GE(copy, 0);
    close_socket(c.ours);

    tcp::socket taken(c.io, tcp::v4(), static_cast<tcp::socket::native_handle_type>(copy));
    asio::write(taken, asio::buffer(std::string("ping")));
    std::string got(4, '\0');
    asio::read(c.phone, asio::buffer(got));
    EXPECT_EQ(got, "ping");
    asio::write(c.phone, asio::buffer(std::string("pong")));
    asio::read(taken, asio::buffer(got));
    EXPECT_EQ(got, "pong");
}

// Closing the only handle ends the connection for the phone's end.
TEST(SocketCopy, ClosingTheLastHandleEndsTheConnection) {
    Connection c;
    const int copy = copy_socket(c.ours);
    ASSERT_GE(copy, 0);
    close_socket(c.ours);
    close_socket(copy);
    boost::system::error_code ec;
    char byte;
    asio::read(c.phone, asio::buffer(&byte, 1), ec);
    EXPECT_EQ(ec, asio::error::eof);
}

TEST(SocketCopy, OfNoSocketIsNone) {
    EXPECT_EQ(copy_socket(-1), -1);
}

}  // namespace
