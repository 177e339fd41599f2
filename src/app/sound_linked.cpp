/*
 * Builds this build's sound link in process: a table of platform functions whose output list
 * leaves out any device that platform::is_made_virtual_microphone matches.
 */
#include <algorithm>

#include "app/sound_link.h"

namespace app {

namespace {

std::vector<platform::AudioDevice> choosable_outputs() {
    std::vector<platform::AudioDevice> outputs = platform::list_audio_outputs();
    std::erase_if(outputs, platform::is_made_virtual_microphone);
    return outputs;
}

}  // namespace

const SoundLink& sound_link() {
    static const SoundLink link{choosable_outputs, platform::ensure_virtual_microphone,
                                platform::remove_virtual_microphone};
    return link;
}

}  // namespace app
