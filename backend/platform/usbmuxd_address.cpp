#include "backend/platform/usbmuxd_address.hpp"

namespace wandrel::platform {

std::string default_usbmuxd_address() {
#if defined(_WIN32)
    return "127.0.0.1:27015";
#else
    return "UNIX:/var/run/usbmuxd";
#endif
}

}  // namespace wandrel::platform
