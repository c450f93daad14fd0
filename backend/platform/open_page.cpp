#include "backend/platform/open_page.hpp"

#if defined(_WIN32)
#include <windows.h>
// After windows.h, whose types it uses.
#include <shellapi.h>

#include "backend/platform/windows_text.hpp"
#else
#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>

#include <cstdlib>
#include <vector>

extern char** environ;
#endif

namespace wandrel::platform {

#if defined(_WIN32)

bool open_in_browser(const std::string& url) {
    // The shell's answer is a number above 32 when it found a program for it.
    const auto started = reinterpret_cast<INT_PTR>(
        ::ShellExecuteW(nullptr, L"open", wide_text(url).c_str(), nullptr, nullptr, SW_SHOWNORMAL));
    return started > 32;
}

#else

namespace {

bool set(const char* name) {
    const char* value = std::getenv(name);
    return value && *value;
}

}  // namespace

bool open_in_browser(const std::string& url) {
#if defined(__APPLE__)
    const char* opener = "open";
#else
    const char* opener = "xdg-open";
    // Without a display there is no browser to show the page in; the opener
    // would only try text ones and complain.
    if (!set("DISPLAY") && !set("WAYLAND_DISPLAY"))
        return false;
#endif
    std::vector<char*> argv{const_cast<char*>(opener), const_cast<char*>(url.c_str()), nullptr};
    // The opener's own complaints are not ours to print: the caller says
    // where to open the page when it fails.
    posix_spawn_file_actions_t quiet;
    posix_spawn_file_actions_init(&quiet);
    posix_spawn_file_actions_addopen(&quiet, 1, "/dev/null", O_WRONLY, 0);
    posix_spawn_file_actions_adddup2(&quiet, 1, 2);
    pid_t pid = 0;
    const int spawned = posix_spawnp(&pid, opener, &quiet, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&quiet);
    if (spawned != 0)
        return false;
    // The opener hands over to the browser and ends; reap it so it leaves no
    // zombie, and hear from it whether it found one.
    int status = 0;
    if (waitpid(pid, &status, 0) != pid)
        return false;
    return WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

#endif

}  // namespace wandrel::platform
