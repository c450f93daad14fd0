#include "tests/support/loopback_ports.hpp"

#include <chrono>
#include <regex>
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

std::optional<unsigned short> listening_port_in(const std::string& log) {
    static const std::regex line(R"(running at http://127\.0\.0\.1:(\d+)\s)");
    std::smatch found;
    if (!std::regex_search(log, found, line))
        return std::nullopt;
    return static_cast<unsigned short>(std::stoi(found[1]));
}

}  // namespace wandrel::testing
