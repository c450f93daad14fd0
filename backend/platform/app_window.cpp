#include "backend/platform/app_window.hpp"

#if defined(_WIN32)
#include <windows.h>

#include <cstdlib>
#include <cwchar>
#include <initializer_list>
#include <system_error>

#include "backend/platform/open_page.hpp"
#include "backend/platform/windows_text.hpp"
#endif

namespace wandrel::platform {

namespace fs = std::filesystem;

#if defined(_WIN32)

namespace {

constexpr const wchar_t* EDGE_APP_PATH =
    L"SOFTWARE\\Microsoft\\Windows\\CurrentVersion\\App Paths\\msedge.exe";

// The key's unnamed value, for this user or the machine, in whichever view of
// the registry (64- or 32-bit) the installer wrote it.
fs::path registered_edge() {
    for (const HKEY root : {HKEY_CURRENT_USER, HKEY_LOCAL_MACHINE}) {
        for (const REGSAM view : {KEY_WOW64_64KEY, KEY_WOW64_32KEY}) {
            HKEY key = nullptr;
            if (::RegOpenKeyExW(root, EDGE_APP_PATH, 0, KEY_QUERY_VALUE | view, &key) !=
                ERROR_SUCCESS)
                continue;
            DWORD bytes = 0;
            std::wstring value;
            if (::RegGetValueW(key, nullptr, nullptr, RRF_RT_REG_SZ, nullptr, nullptr, &bytes) ==
                    ERROR_SUCCESS &&
                bytes > 0) {
                value.resize(bytes / sizeof(wchar_t));
                if (::RegGetValueW(key, nullptr, nullptr, RRF_RT_REG_SZ, nullptr, value.data(),
                                   &bytes) != ERROR_SUCCESS)
                    value.clear();
                value.resize(std::wcslen(value.c_str()));
            }
            ::RegCloseKey(key);
            // Some write the path in quotes.
            if (value.size() >= 2 && value.front() == L'"' && value.back() == L'"')
                value = value.substr(1, value.size() - 2);
            std::error_code ec;
            if (!value.empty() && fs::is_regular_file(value, ec))
                return value;
        }
    }
    return {};
}

fs::path installed_edge() {
    for (const wchar_t* folder : {L"ProgramFiles(x86)", L"ProgramFiles"}) {
        const wchar_t* base = ::_wgetenv(folder);
        if (!base || !*base)
            continue;
        const fs::path edge =
            fs::path(base) / L"Microsoft" / L"Edge" / L"Application" / L"msedge.exe";
        std::error_code ec;
        if (fs::is_regular_file(edge, ec))
            return edge;
    }
    return {};
}

bool start_edge(const fs::path& edge, const std::string& url, const fs::path& profile) {
    std::error_code ignored;
    fs::create_directories(profile, ignored);
    // A profile of its own makes it a process of its own, not a window of
    // the user's Edge; and one that asks nothing on its first start.
    std::wstring command = L"\"" + edge.wstring() + L"\" --app=" + wide_text(url) +
                           L" --new-window --window-size=1280,820 --no-first-run"
                           L" --no-default-browser-check \"--user-data-dir=" +
                           profile.wstring() + L"\"";
    STARTUPINFOW startup{};
    startup.cb = sizeof(startup);
    PROCESS_INFORMATION started{};
    if (!::CreateProcessW(edge.c_str(), command.data(), nullptr, nullptr, FALSE, 0, nullptr,
                          nullptr, &startup, &started))
        return false;
    ::CloseHandle(started.hThread);
    ::CloseHandle(started.hProcess);
    return true;
}

}  // namespace

fs::path edge_program() {
    const fs::path registered = registered_edge();
    return registered.empty() ? installed_edge() : registered;
}

bool open_app_window(const std::string& url, const fs::path& profile) {
    const fs::path edge = edge_program();
    if (!edge.empty() && start_edge(edge, url, profile))
        return true;
    return open_in_browser(url);
}

#else

bool open_app_window(const std::string&, const fs::path&) {
    return false;
}

fs::path edge_program() {
    return {};
}

#endif

}  // namespace wandrel::platform
