// What saves cut short left: the program replaces its files through a temporary file of its own
// beside each (platform::save_temporary_path), which outlives a save only when the process that
// wrote it ended halfway (killed, the machine stopped).
#pragma once

#include <string>

namespace utils {

// Removes the temporary files that saves of the file at `saved` cut short left beside it: those
// of processes that no longer run, and this process's own, so it is called before this process
// saves it. Never another file, nor the temporary file of a save running now in another
// process. One INFO line for each file removed; one WARNING for what cannot be done (a missing
// folder holds nothing to remove). Never throws.
void remove_interrupted_saves_of(const std::string& saved);

// The same for every file the program saves: config.json, the logon entry where it is a file,
// the camera's mode file where the camera keeps one. Never throws.
void remove_interrupted_saves();

}  // namespace utils
