/*
 * Gives the platform's default usbmuxd address and, on Linux, looks for an executable usbmuxd in
 * three system folders and then in those PATH lists.
 */
#include "backend/platform/usbmuxd_address.hpp"

#include <cstdlib>
#include <filesystem>
#include <string_view>
#include <vector>

#if defined(__linux__)
#include <unistd.h>
#endif

namespace wandrel::platform {

std::string default_usbmuxd_address() {
#if defined(_WIN32)
    return "127.0.0.1:27015";
#else
    return "UNIX:/var/run/usbmuxd";
#endif
}

bool usbmuxd_installed() {
#if defined(__linux__)
    // A usbmuxd named by its address is someone else's to start.
    if (std::getenv("USBMUXD_SOCKET_ADDRESS"))
        return false;
    std::vector<std::filesystem::path> dirs = {"/usr/sbin", "/sbin", "/usr/local/sbin"};
    if (const char* path = std::getenv("PATH")) {
        std::string_view rest = path;
        while (!rest.empty()) {
            // PATH "/a::/b" gives "/a", an empty piece that is skipped, and "/b"; with no colon
            // left, substr takes the whole rest and the loop ends.
            const auto colon = rest.find(':');
            if (rest.substr(0, colon).size())
                dirs.emplace_back(std::string(rest.substr(0, colon)));
            rest = colon == std::string_view::npos ? std::string_view{} : rest.substr(colon + 1);
        }
    }
    for (const auto& dir : dirs)
        if (::access((dir / "usbmuxd").c_str(), X_OK) == 0)
            return true;
#endif
    return false;
}

}  // namespace wandrel::platform
