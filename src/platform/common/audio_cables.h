// Virtual audio cables among a system's output devices: a cable is a pair of devices, an output
// that programs play into and a recording device (a microphone) that carries what was played.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "platform/audio.h"

namespace platform::audio_cables {

// The first output in `outputs` that is the playing end of a virtual audio cable (VB-Audio's
// cables and VoiceMeeter's inputs, Virtual Audio Cable's lines), by its description; nullopt
// when there is none.
std::optional<AudioDevice> first_cable(const std::vector<AudioDevice>& outputs);

// The name of the recording end of the cable whose output is described `description`, as a
// program's microphone list shows it: VB-Audio names its ends "... Input" and "... Output",
// Virtual Audio Cable names both ends alike.
std::string cable_microphone(const std::string& description);

}  // namespace platform::audio_cables
