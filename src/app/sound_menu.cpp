/*
 * Turns the "audio_output" setting and the outputs present into the sound submenu's radio entries.
 * The three fixed choices come first, then one entry per output, then, only for a named device not
 * found, an extra entry that is checked but cannot be chosen.
 */
#include "app/sound_menu.h"

#include <optional>

namespace app {

using Kind = stream_contract::SoundOutput::Kind;

bool plays_into_virtual_microphone(const stream_contract::SoundOutput& setting) {
    return setting.kind == Kind::virtual_microphone;
}

std::vector<SoundEntry> sound_entries(const stream_contract::SoundOutput& setting,
                                      const std::vector<platform::AudioDevice>& outputs) {
    // A value of another type plays no sound, as "关闭" does.
    const Kind kind = setting.kind == Kind::invalid ? Kind::off : setting.kind;
    std::vector<SoundEntry> entries = {
        {"关闭", utils::Json(), kind == Kind::off},
        {"系统默认输出", utils::Json("default"), kind == Kind::system_default},
        {"虚拟麦克风", utils::Json("virtual"), kind == Kind::virtual_microphone},
    };
    // The match is made by choose_audio_output rather than by comparing names with setting.text,
    // so the entry checked is whichever output that function picks for the text.
    const std::optional<platform::AudioDevice> named =
        kind == Kind::named ? stream_contract::choose_audio_output(outputs, setting.text)
                            : std::nullopt;
    for (const platform::AudioDevice& output : outputs)
        entries.push_back({output.description.empty() ? output.name : output.description,
                           utils::Json(output.name), named && named->name == output.name});
    // The extra entry saves the setting's own text back, so choosing nothing changes nothing.
    if (kind == Kind::named && !named)
        entries.push_back({setting.text + "（未找到）", utils::Json(setting.text), true, false});
    return entries;
}

}  // namespace app
