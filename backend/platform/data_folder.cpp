#include "backend/platform/data_folder.hpp"

#include <cstdlib>

namespace wandrel::platform {

namespace fs = std::filesystem;

#if defined(_WIN32)

namespace {

// The wide environment: a user folder with letters outside the code page
// reads wrongly through getenv.
const wchar_t* variable(const wchar_t* name) {
    return ::_wgetenv(name);
}

fs::path home() {
    const wchar_t* h = variable(L"USERPROFILE");
    return h && *h ? fs::path(h) : fs::current_path();
}

}  // namespace

fs::path user_data_base() {
    // Set but empty counts as set: the folder then lands in the working folder.
    if (const wchar_t* xdg = variable(L"XDG_DATA_HOME"))
        return fs::path(xdg);
    const wchar_t* appdata = variable(L"APPDATA");
    return appdata && *appdata ? fs::path(appdata) : home();
}

#else

namespace {

fs::path home() {
    const char* h = std::getenv("HOME");
    return h ? fs::path(h) : fs::current_path();
}

}  // namespace

fs::path user_data_base() {
    // Set but empty counts as set: the folder then lands in the working folder.
    if (const char* xdg = std::getenv("XDG_DATA_HOME"))
        return fs::path(xdg);
#if defined(__APPLE__)
    return home() / "Library" / "Application Support";
#else
    return home() / ".local" / "share";
#endif
}

#endif

}  // namespace wandrel::platform
