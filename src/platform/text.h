// Text as the system's Unicode tables see it.
#pragma once

#include <string>
#include <string_view>

namespace platform {

// Unicode lower case of UTF-8 text; text that is not valid UTF-8 has only its ASCII letters
// lowered. Any thread.
std::string utf8_lower(std::string_view text);

}  // namespace platform
