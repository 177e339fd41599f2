// Where the video's sound goes, as the tray offers it: the fixed choices, then the outputs
// present, and which of them config.json's "audio_output" is.
#pragma once

#include <string>
#include <vector>

#include "platform/audio.h"
#include "utils/config.h"

namespace app {

inline constexpr const char* SOUND_MENU = "视频声音";

// One radio item of the submenu: its label, the value of "audio_output" choosing it saves, and
// whether it is the setting as the streamer reads it. An item that cannot be chosen (a device
// set by hand that is not present) saves nothing.
struct SoundEntry {
    std::string label;
    utils::Json value;
    bool checked = false;
    bool choosable = true;
};

// The submenu for `cfg` with `outputs` present: "关闭" (null), "系统默认输出" ("default"),
// "虚拟麦克风" ("virtual"), then each output by its description, saving its name. A setting that
// names a device none of `outputs` is (absent, or the list could not be read) shows as an item
// of its own after them, marked and not choosable.
// Whether the sound of `cfg` plays into the virtual microphone ("virtual", as the streamer reads
// it).
bool plays_into_virtual_microphone(const utils::Config& cfg);

// Whether "audio_output" in `cfg` is a value the streamer reads (unset, a truth value or a
// text).
bool sound_setting_valid(const utils::Config& cfg);

std::vector<SoundEntry> sound_entries(const utils::Config& cfg,
                                      const std::vector<platform::AudioDevice>& outputs);

}  // namespace app
