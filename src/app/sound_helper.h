// The helper program through which the tray process reaches the sound system where it must not
// map the sound server's library itself: "framewarden-sound" beside the executable, run with one
// command, answering on its standard output in fields that each end with a NUL (the sound
// server's names and descriptions hold none).
#pragma once

namespace app::sound_helper {

inline constexpr const char* PROGRAM = "framewarden-sound";

// Answers each output a user can choose as its name and description.
inline constexpr const char* OUTPUTS = "outputs";
// Makes the virtual microphone present; answers the output to play into and the microphone's
// name, or ends with NO_MICROPHONE.
inline constexpr const char* ENSURE_MICROPHONE = "ensure-microphone";
// Removes the virtual microphone; answers nothing.
inline constexpr const char* REMOVE_MICROPHONE = "remove-microphone";

// Exit codes besides 0 (answered).
inline constexpr int FAILED = 1;  // the answer is the error's message
inline constexpr int USAGE = 2;
inline constexpr int NO_MICROPHONE = 3;

}  // namespace app::sound_helper
