#pragma once

#include <string>

namespace wandrel::testing {

// Moves the calling process into a network namespace of its own (call it
// before any thread starts) with loopback up. Gives an empty text, or why
// it could not.
std::string enter_private_network();
// Whether enter_private_network succeeded, and if not, why.
const std::string& private_network_refusal();

// A TUN device (bare IP packets, no extra header) with `address`/64 on it,
// up. Gives its file descriptor; throws when it cannot be made.
int open_tun(const std::string& name, const std::string& address);

}  // namespace wandrel::testing
