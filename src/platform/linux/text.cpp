#include "platform/text.h"

#include <glib.h>

#include "base/text.h"

namespace platform {

std::string utf8_lower(std::string_view text) {
    // GLib's own rule, which g_utf8_strdown needs: stricter than config.json's (no surrogates,
    // no NUL).
    if (!g_utf8_validate(text.data(), static_cast<gssize>(text.size()), nullptr))
        return base::ascii_lower(text);
    gchar* lowered = g_utf8_strdown(text.data(), static_cast<gssize>(text.size()));
    std::string out(lowered);
    g_free(lowered);
    return out;
}

}  // namespace platform
