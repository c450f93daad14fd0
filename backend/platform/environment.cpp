#include "backend/platform/environment.hpp"

#include <cstdlib>

#include "backend/platform/windows_text.hpp"

namespace wandrel::platform {

#if defined(_WIN32)

void set_environment(const std::string& name, const std::string& value, bool replace) {
    const std::wstring wide_name = wide_text(name);
    if (!replace && ::_wgetenv(wide_name.c_str()))
        return;
    ::_wputenv_s(wide_name.c_str(), wide_text(value).c_str());
}

void unset_environment(const std::string& name) {
    ::_wputenv_s(wide_text(name).c_str(), L"");
}

#else

void set_environment(const std::string& name, const std::string& value, bool replace) {
    ::setenv(name.c_str(), value.c_str(), replace ? 1 : 0);
}

void unset_environment(const std::string& name) {
    ::unsetenv(name.c_str());
}

#endif

}  // namespace wandrel::platform
