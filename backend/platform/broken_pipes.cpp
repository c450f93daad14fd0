#include "backend/platform/broken_pipes.hpp"

#include <csignal>

namespace wandrel::platform {

#if defined(_WIN32)

void ignore_broken_pipes() {}

#else

void ignore_broken_pipes() {
    std::signal(SIGPIPE, SIG_IGN);
}

#endif

}  // namespace wandrel::platform
