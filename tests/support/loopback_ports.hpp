#pragma once

#include <optional>
#include <string>

namespace wandrel::testing {

// A port on 127.0.0.1 that nothing listens on just now.
unsigned short free_loopback_port();

// Whether something accepts connections on 127.0.0.1:`port` within five
// seconds: a server started as a child process is up.
bool accepts_connections(unsigned short port);

// The port a server started with --port 0 says it serves on, once its log
// holds the line. A port picked beforehand may be taken by another test's
// server before this one binds it, and the test would talk to that one.
std::optional<unsigned short> listening_port_in(const std::string& log);

}  // namespace wandrel::testing
