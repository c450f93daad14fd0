#include "backend/platform/lower_case.hpp"

#if defined(_WIN32)
#include <windows.h>
#else
#include <locale.h>

#include <cwctype>
#endif

namespace wandrel::platform {

#if defined(_WIN32)

char32_t lower_case(char32_t letter) {
    // Windows' wide characters are UTF-16: letters beyond the first plane go
    // as a surrogate pair, and come back as one.
    wchar_t in[2];
    int size = 1;
    if (letter < 0x10000) {
        in[0] = static_cast<wchar_t>(letter);
    } else {
        const char32_t v = letter - 0x10000;
        in[0] = static_cast<wchar_t>(0xD800 + (v >> 10));
        in[1] = static_cast<wchar_t>(0xDC00 + (v & 0x3FF));
        size = 2;
    }
    wchar_t out[2];
    if (::LCMapStringEx(LOCALE_NAME_INVARIANT, LCMAP_LOWERCASE, in, size, out, 2, nullptr, nullptr,
                        0) != size)
        return letter;
    if (size == 1)
        return out[0];
    return 0x10000 + ((static_cast<char32_t>(out[0]) - 0xD800) << 10) +
           (static_cast<char32_t>(out[1]) - 0xDC00);
}

#else

char32_t lower_case(char32_t letter) {
    static const locale_t utf8 =
        newlocale(LC_CTYPE_MASK, "C.UTF-8", static_cast<locale_t>(nullptr));
    return utf8 ? static_cast<char32_t>(towlower_l(static_cast<wint_t>(letter), utf8)) : letter;
}

#endif

}  // namespace wandrel::platform
