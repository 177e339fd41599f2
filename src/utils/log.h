// The log: app.log in the log folder, appended to by the tray and its streamer alike.
#pragma once

#include <memory>
#include <string>
#include <string_view>

namespace spdlog::sinks {
class sink;
}

namespace utils {

// The sink that writes app.log at `path`, each entry in one append. While the file cannot be
// opened (another program holds it without sharing) the entries wait in memory, up to a bound,
// and the open is tried again at each entry; the first one that opens writes a WARNING naming
// the failure and how many entries waited, then those entries.
std::shared_ptr<spdlog::sinks::sink> make_log_file_sink(std::string path);

// Logs to app.log (and stderr when there is one); only the first call has an effect.
void setup_logging(std::string_view level = "INFO");

}  // namespace utils
