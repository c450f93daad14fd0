#pragma once

// Windows' wide-character text from UTF-8, for the Windows halves of this
// folder only.
#if defined(_WIN32)
#include <windows.h>

#include <string>
#include <string_view>

namespace wandrel::platform {

inline std::wstring wide_text(std::string_view utf8) {
    if (utf8.empty())
        return {};
    const int in = static_cast<int>(utf8.size());
    const int size = ::MultiByteToWideChar(CP_UTF8, 0, utf8.data(), in, nullptr, 0);
    std::wstring wide(static_cast<std::size_t>(size), L'\0');
    ::MultiByteToWideChar(CP_UTF8, 0, utf8.data(), in, wide.data(), size);
    return wide;
}

}  // namespace wandrel::platform
#endif
