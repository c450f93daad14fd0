#pragma once

#include <chrono>

namespace wandrel {

// The wall-clock moment in seconds since the Unix epoch, with fraction: the
// time stamps of the state document, the store and the sessions.
inline double unix_now() {
    return std::chrono::duration<double>(std::chrono::system_clock::now().time_since_epoch())
        .count();
}

}  // namespace wandrel
