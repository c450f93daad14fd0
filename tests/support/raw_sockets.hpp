#pragma once

// Plain loopback sockets, for what no client library would send: requests
// written by hand, clients that read slowly or not at all.
#include <chrono>
#include <cstddef>
#include <string>

#include <boost/asio/ip/tcp.hpp>

namespace wandrel::testing {

// A request as it goes on the wire, ending with "Connection: close";
// `extra` is header lines of its own, each ending in CRLF, and a body goes
// as JSON.
std::string request_text(const std::string& host, const std::string& method,
                         const std::string& target, const std::string& body = "",
                         const std::string& extra = "");

// Connects `socket` to the loopback `port` with a small receive buffer, as
// a client that stops reading.
void open_small(boost::asio::ip::tcp::socket& socket, unsigned short port);
// Blocking reads on `socket` give up after `limit`.
void set_receive_timeout(boost::asio::ip::tcp::socket& socket, std::chrono::milliseconds limit);
// True once the peer has sent something, or its end, within `limit`; reads nothing.
bool readable_within(boost::asio::ip::tcp::socket& socket, std::chrono::milliseconds limit);
// Reads to the end; true when the peer closed the connection within `limit`
// (rather than the wait running out), with the bytes that came.
bool ends_within(boost::asio::ip::tcp::socket& socket, std::chrono::milliseconds limit,
                 std::size_t* received = nullptr);

// `bytes` on a connection of their own to the loopback `port`; whatever
// comes back is read and ignored, and so is a connection that fails.
void send_raw(unsigned short port, const std::string& bytes);

}  // namespace wandrel::testing
