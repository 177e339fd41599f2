#include "platform/common/audio_cables.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

namespace {

using platform::AudioDevice;
using platform::audio_cables::cable_microphone;
using platform::audio_cables::first_cable;

// The output devices of machines as their sound systems describe them.
TEST(AudioCables, TheFirstCableAmongTheOutputsAndTheMicrophoneItFeeds) {
    const AudioDevice speakers{"{0.0.0.00000000}.{a}", "Speakers (Realtek(R) Audio)"};
    const AudioDevice vb_cable{"{0.0.0.00000000}.{b}", "CABLE Input (VB-Audio Virtual Cable)"};
    const AudioDevice cable_a{"{0.0.0.00000000}.{c}", "CABLE-A Input (VB-Audio Cable A)"};
    const AudioDevice hifi{"{0.0.0.00000000}.{d}", "Hi-Fi Cable Input (VB-Audio Hi-Fi Cable)"};
    const AudioDevice line{"{0.0.0.00000000}.{e}", "Line 1 (Virtual Audio Cable)"};
    const AudioDevice voicemeeter{"{0.0.0.00000000}.{f}",
                                  "VoiceMeeter Input (VB-Audio VoiceMeeter VAIO)"};
    const AudioDevice headset{"{0.0.0.00000000}.{g}", "Headset Earphone (USB Cable Adapter)"};
    const AudioDevice wine_default{"{0.0.0.00000000}.{h}", "PulseAudio"};
    const struct {
        std::vector<AudioDevice> outputs;
        std::optional<AudioDevice> cable;
        std::string microphone;
    } cases[] = {
        {{speakers, vb_cable}, vb_cable, "CABLE Output (VB-Audio Virtual Cable)"},
        // The first in the system's order, whichever kind.
        {{speakers, cable_a, vb_cable}, cable_a, "CABLE-A Output (VB-Audio Cable A)"},
        {{hifi}, hifi, "Hi-Fi Cable Output (VB-Audio Hi-Fi Cable)"},
        {{line, vb_cable}, line, "Line 1 (Virtual Audio Cable)"},
        // Case as the system writes it may differ.
        {{{"x", "cable input (vb-audio virtual cable)"}},
         AudioDevice{"x", "cable input (vb-audio virtual cable)"},
         "cable Output (vb-audio virtual cable)"},
        // VoiceMeeter's inputs carry sound only while its mixer runs; a cable adapter and
        // Wine's default entry are no cables.
        {{voicemeeter, headset, wine_default, speakers}, std::nullopt, ""},
        {{}, std::nullopt, ""},
    };
    for (const auto& c : cases) {
        const std::optional<AudioDevice> cable = first_cable(c.outputs);
        ASSERT_EQ(cable.has_value(), c.cable.has_value()) << c.outputs.size();
        if (!cable) continue;
        EXPECT_EQ(cable->name, c.cable->name);
        EXPECT_EQ(cable_microphone(cable->description), c.microphone);
    }
}

}  // namespace
