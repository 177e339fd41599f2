#include "platform/text.h"

#include "base/text.h"
#include "platform/windows/win32.h"

namespace platform {

std::string utf8_lower(std::string_view text) {
    if (text.empty()) return {};
    // Windows' own rule (no surrogates), without which widen would put U+FFFD in and the text
    // would come back changed.
    if (::MultiByteToWideChar(CP_UTF8, MB_ERR_INVALID_CHARS, text.data(),
                              static_cast<int>(text.size()), nullptr, 0) <= 0)
        return base::ascii_lower(text);
    const std::wstring wide = win32::widen(text);
    const int n = ::LCMapStringEx(LOCALE_NAME_INVARIANT, LCMAP_LOWERCASE, wide.data(),
                                  static_cast<int>(wide.size()), nullptr, 0, nullptr, nullptr, 0);
    if (n <= 0) return base::ascii_lower(text);
    std::wstring lowered(static_cast<size_t>(n), L'\0');
    ::LCMapStringEx(LOCALE_NAME_INVARIANT, LCMAP_LOWERCASE, wide.data(),
                    static_cast<int>(wide.size()), lowered.data(), n, nullptr, nullptr, 0);
    return win32::narrow(lowered);
}

}  // namespace platform
