#include "app/sound_menu.h"

#include <optional>

#include "streamer/settings.h"

namespace app {

namespace {

streamer::SoundOutput sound_setting(const utils::Config& cfg) {
    const utils::Json* value = utils::find(cfg, "audio_output");
    return streamer::sound_output(value ? *value : utils::Json());
}

}  // namespace

bool plays_into_virtual_microphone(const utils::Config& cfg) {
    return sound_setting(cfg).kind == streamer::SoundOutput::Kind::virtual_microphone;
}

bool sound_setting_valid(const utils::Config& cfg) {
    return sound_setting(cfg).kind != streamer::SoundOutput::Kind::invalid;
}

std::vector<SoundEntry> sound_entries(const utils::Config& cfg,
                                      const std::vector<platform::AudioDevice>& outputs) {
    using Kind = streamer::SoundOutput::Kind;
    const streamer::SoundOutput setting = sound_setting(cfg);
    // A value of another type plays no sound, as "关闭" does.
    const Kind kind = setting.kind == Kind::invalid ? Kind::off : setting.kind;
    std::vector<SoundEntry> entries = {
        {"关闭", utils::Json(), kind == Kind::off},
        {"系统默认输出", utils::Json("default"), kind == Kind::system_default},
        {"虚拟麦克风", utils::Json("virtual"), kind == Kind::virtual_microphone},
    };
    const std::optional<platform::AudioDevice> named =
        kind == Kind::named ? streamer::choose_audio_output(outputs, setting.text) : std::nullopt;
    for (const platform::AudioDevice& output : outputs)
        entries.push_back({output.description.empty() ? output.name : output.description,
                           utils::Json(output.name), named && named->name == output.name});
    if (kind == Kind::named && !named)
        entries.push_back({setting.text + "（未找到）", utils::Json(setting.text), true, false});
    return entries;
}

}  // namespace app
