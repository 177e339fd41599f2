// Text of X11 window properties (Linux only; used by desktop.cpp and its tests).
#pragma once

#include <string>
#include <string_view>

namespace platform::x11 {

// UTF-8 of a COMPOUND_TEXT value (ISO 2022: Latin-1 by default, escapes for the ISO 8859 sets,
// GB 2312, JIS X 0208/0201, KS C 5601, UTF-8 and named extended segments). STRING values are
// COMPOUND_TEXT without escapes. What cannot be decoded becomes U+FFFD. Any thread.
std::string compound_text_to_utf8(std::string_view bytes);

}  // namespace platform::x11
