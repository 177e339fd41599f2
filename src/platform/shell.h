// Handing things to the desktop's own handlers.
#pragma once

#include <string>

namespace platform {

// Opens the folder in the desktop's file browser (its default handler, never through a shell).
// Throws std::runtime_error with the system's message. Any thread.
void open_folder(const std::string& path);

}  // namespace platform
