#include "browser.hpp"

#include <spawn.h>
#include <sys/wait.h>

#include <vector>

extern char** environ;

namespace wandrel {

bool open_in_browser(const std::string& url) {
#if defined(__APPLE__)
    const char* opener = "open";
#else
    const char* opener = "xdg-open";
#endif
    std::vector<char*> argv{const_cast<char*>(opener), const_cast<char*>(url.c_str()), nullptr};
    pid_t pid = 0;
    if (posix_spawnp(&pid, opener, nullptr, nullptr, argv.data(), environ) != 0)
        return false;
    // The opener hands over to the browser and ends; reap it so it leaves no zombie.
    int status = 0;
    waitpid(pid, &status, 0);
    return true;
}

}  // namespace wandrel
