// The streamer's settings, read and checked before anything is decoded, in the tray process's
// code too: a setting or a video that cannot serve is found without loading a decoding library.
#pragma once

#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "platform/audio.h"
#include "platform/common/vcam_choice.h"
#include "stream_contract/fit.h"
#include "stream_contract/result.h"
#include "utils/config.h"

namespace stream_contract {

using CameraDriver = platform::vcam_choice::Driver;

// A setting whose value cannot serve as what its key stands for (a width that is a list, ...).
struct InvalidSetting : std::runtime_error {
    InvalidSetting(std::string key, utils::Json value);
    std::string key;
    utils::Json value;
};

// Where the video's sound goes: "audio_output".
struct SoundOutput {
    enum class Kind {
        off,                 // null, false or "": no sound
        system_default,      // "default" (or true): the system's default output
        virtual_microphone,  // "virtual": Framewarden's own microphone
        named,               // any other text: the output whose name or description holds it
        invalid,             // a value of another type: no sound, and a word about it
    };
    Kind kind = Kind::off;
    std::string text;  // named: the text to look for; invalid: the value as JSON
    friend bool operator==(const SoundOutput&, const SoundOutput&) = default;
};

// The streamer's settings, each read from config.json once and checked.
struct Settings {
    std::string video_path;              // empty when unset
    std::optional<CameraDriver> driver;  // none: the facility's choice ("auto", or another name)
    std::optional<std::string> device;   // none when unset
    std::optional<int> width;            // none: the video's own
    std::optional<int> height;           // none: the video's own
    std::optional<double> fps;           // none: the video's own rate
    Fit fit = Fit::contain;
    bool loop = true;
    SoundOutput sound;
};

// "audio_output" as `value` gives it. Never throws: a value that cannot serve is Kind::invalid,
// for the sound never stops the picture.
SoundOutput sound_output(const utils::Json& value);

// The output among `devices` that `text` names: the one whose name is `text`, else the first
// whose name or description contains it, case aside; none when no output matches.
std::optional<platform::AudioDevice> choose_audio_output(
    const std::vector<platform::AudioDevice>& devices, const std::string& text);

// A driver's name as the camera facilities take it; none for the facility's choice.
std::optional<std::string> driver_name(const std::optional<CameraDriver>& driver);

// The value of `key` in `cfg`; a null value when it is absent.
const utils::Json& setting(const utils::Config& cfg, std::string_view key);

// "output_width" or "output_height" in `cfg` as the streamer reads it: none while unset (the
// video's own). Throws InvalidSetting for a value that is no number nor a text holding one.
std::optional<int> camera_side(const utils::Config& cfg, const char* key);

// The settings of `cfg`. Throws InvalidSetting for a value that cannot serve as what its key
// stands for: a "video_path", "backend", "fit" or "device" that is not a text, an "output_width",
// "output_height" or "fps" that is not a number or a text holding one.
Settings parse_settings(const utils::Config& cfg);

// What can be told of the settings before the video is opened: the settings to go on with, or
// the result to end with (its ERROR logged) for a video that is no file or a setting that
// cannot serve.
std::variant<Settings, Result> read_settings(const utils::Config& cfg);

}  // namespace stream_contract
