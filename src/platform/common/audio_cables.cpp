#include "platform/common/audio_cables.h"

#include "base/text.h"

namespace platform::audio_cables {

namespace {

bool contains(const std::string& lowered, std::string_view part) {
    return lowered.find(part) != std::string::npos;
}

// VB-Audio's cables ("CABLE Input (VB-Audio Virtual Cable)", "CABLE-A Input (VB-Audio Cable A)",
// "Hi-Fi Cable Input (VB-Audio Hi-Fi Cable)"), not its VoiceMeeter, whose inputs carry sound
// only while the VoiceMeeter program mixes them; and Virtual Audio Cable's "Line 1 (Virtual
// Audio Cable)".
bool is_cable(const std::string& description) {
    const std::string lowered = base::ascii_lower(description);
    if (contains(lowered, "virtual audio cable")) return true;
    return contains(lowered, "vb-audio") && contains(lowered, "cable") &&
           !contains(lowered, "voicemeeter");
}

}  // namespace

std::optional<AudioDevice> first_cable(const std::vector<AudioDevice>& outputs) {
    for (const AudioDevice& output : outputs)
        if (is_cable(output.description)) return output;
    return std::nullopt;
}

std::string cable_microphone(const std::string& description) {
    const std::string lowered = base::ascii_lower(description);
    const std::size_t input = lowered.find(" input");
    if (input == std::string::npos) return description;
    return description.substr(0, input) + " Output" + description.substr(input + 6);
}

}  // namespace platform::audio_cables
