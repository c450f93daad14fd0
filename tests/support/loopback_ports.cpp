#include "tests/support/loopback_ports.hpp"

#include <chrono>
#include <thread>

#include <boost/asio.hpp>

namespace wandrel::testing {

namespace asio = boost::asio;

unsigned short free_loopback_port() {
    asio::io_context io;
    asio::ip::tcp::acceptor a(io, {asio::ip::make_address("127.0.0.1"), 0});
    return a.local_endpoint().port();
}

bool accepts_connections(unsigned short port) {
    for (int i = 0; i < 500; ++i) {
        asio::io_context io;
        asio::ip::tcp::socket s(io);
        boost::system::error_code ec;
        s.connect({asio::ip::make_address("127.0.0.1"), port}, ec);
        if (!ec)
            return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return false;
}

}  // namespace wandrel::testing
