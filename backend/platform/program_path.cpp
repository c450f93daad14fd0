#include "backend/platform/program_path.hpp"

#if defined(_WIN32)
#include <windows.h>

#include <vector>
#endif

namespace wandrel::platform {

namespace fs = std::filesystem;

#if defined(_WIN32)

fs::path program_path() {
    // The call cuts the name to the buffer without saying how long it is:
    // grow until it fits.
    std::vector<wchar_t> name(MAX_PATH);
    for (;;) {
        const DWORD n = ::GetModuleFileNameW(nullptr, name.data(), static_cast<DWORD>(name.size()));
        if (n == 0)
            return {};
        if (n < name.size()) {
            std::error_code ec;
            const fs::path found = fs::canonical(fs::path(name.data(), name.data() + n), ec);
            return ec ? fs::path(name.data(), name.data() + n) : found;
        }
        name.resize(name.size() * 2);
    }
}

#else

fs::path program_path() {
    std::error_code ec;
    fs::path exe = fs::canonical("/proc/self/exe", ec);
    return ec ? fs::path() : exe;
}

#endif

}  // namespace wandrel::platform
