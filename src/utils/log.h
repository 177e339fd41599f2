// The log: app.log in the log folder, appended to by the tray and its streamer alike.
#pragma once

#include <string_view>

namespace utils {

// Logs to app.log (and stderr when there is one); only the first call has an effect.
void setup_logging(std::string_view level = "INFO");

}  // namespace utils
