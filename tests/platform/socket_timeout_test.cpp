#include "backend/platform/socket_timeout.hpp"

#include <gtest/gtest.h>

#include <string>

#include <boost/asio/detail/socket_types.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/write.hpp>

namespace {

namespace asio = boost::asio;
using tcp = asio::ip::tcp;
using wandrel::platform::set_receive_timeout;

struct Connection {
    asio::io_context io;
    tcp::socket ours{io}, peer{io};
    Connection() {
        tcp::acceptor listener(io, {asio::ip::make_address("127.0.0.1"), 0});
        ours.connect(listener.local_endpoint());
        listener.accept(peer);
        set_receive_timeout(static_cast<int>(ours.native_handle()), std::chrono::milliseconds(50));
    }
    int receive(char* into, int size) {
        return static_cast<int>(::recv(ours.native_handle(), into, size, 0));
    }
};

// A peer that stays silent: the blocking read fails instead of waiting on
// (without the limit this test never ends).
TEST(SocketTimeout, ABlockingReadOnASilentPeerGivesUp) {
    Connection c;
    char got[16];
    EXPECT_LT(c.receive(got, sizeof got), 0);
}

// What the peer sends still comes, and its end is still an end.
TEST(SocketTimeout, ReadsWhatComesAndTheEnd) {
    Connection c;
    asio::write(c.peer, asio::buffer(std::string("ping")));
    char got[16];
    ASSERT_EQ(c.receive(got, sizeof got), 4);
    EXPECT_EQ(std::string(got, 4), "ping");
    c.peer.close();
    EXPECT_EQ(c.receive(got, sizeof got), 0);
}

}  // namespace
