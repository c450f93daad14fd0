#pragma once

namespace wandrel::testing {

// A port on 127.0.0.1 that nothing listens on just now.
unsigned short free_loopback_port();

// Whether something accepts connections on 127.0.0.1:`port` within five
// seconds: a server started as a child process is up.
bool accepts_connections(unsigned short port);

}  // namespace wandrel::testing
