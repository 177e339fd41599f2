// The sound system as the tray process reaches it: in a helper program beside the executable
// (Linux, where the tray never maps the sound server's library), or in process (Windows, where
// the system's own sound API is linked in). The executable's target picks the one
// implementation, as it does the streamer's link.
#pragma once

#include <optional>
#include <vector>

#include "platform/audio.h"

namespace app {

struct SoundLink {
    // The outputs a user can choose, the virtual microphone's own left out. Throws
    // std::runtime_error when they cannot be read (no sound server).
    std::vector<platform::AudioDevice> (*outputs)();
    // platform::ensure_virtual_microphone and platform::remove_virtual_microphone, reached.
    std::optional<platform::VirtualMicrophone> (*ensure_virtual_microphone)();
    void (*remove_virtual_microphone)();
};

// The link of this build. Any thread.
const SoundLink& sound_link();

}  // namespace app
