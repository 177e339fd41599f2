// Where the video's sound goes, as the tray offers it: the fixed choices, then the outputs
// present, and which of them the setting "audio_output" is.
#pragma once

#include <string>
#include <vector>

#include "platform/audio.h"
#include "stream_contract/settings.h"
#include "utils/json.h"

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

// Whether the sound of `setting` plays into the virtual microphone.
bool plays_into_virtual_microphone(const stream_contract::SoundOutput& setting);

// The submenu for `setting` with `outputs` present: "关闭" (null), "系统默认输出" ("default"),
// "虚拟麦克风" ("virtual"), then each output by its description, saving its name. A setting that
// names a device none of `outputs` is (absent, or the list could not be read) shows as an item
// of its own after them, marked and not choosable; a value of another type marks "关闭", as it
// plays no sound.
std::vector<SoundEntry> sound_entries(const stream_contract::SoundOutput& setting,
                                      const std::vector<platform::AudioDevice>& outputs);

}  // namespace app
