// The streamer's settings, read and checked before anything is decoded: the part of the streamer
// that needs no decoding library, so a setting or a video that cannot serve is found without
// loading one.
#pragma once

#include <optional>
#include <stdexcept>
#include <string>
#include <variant>
#include <vector>

#include "platform/audio.h"
#include "platform/camera_mode.h"
#include "streamer/picture_fit.h"
#include "streamer/result.h"
#include "utils/config.h"

namespace streamer {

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
    std::string video_path;             // empty when unset
    std::optional<std::string> driver;  // "unitycapture", "obs", or none for the facility's choice
    std::optional<std::string> device;  // none when unset
    std::optional<int> width;           // none: the video's own
    std::optional<int> height;          // none: the video's own
    std::optional<double> fps;          // none: the video's own rate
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

// The settings of `cfg`. Throws InvalidSetting for a value that cannot serve as what its key
// stands for: a "video_path", "backend", "fit" or "device" that is not a text, an "output_width",
// "output_height" or "fps" that is not a number or a text holding one.
Settings parse_settings(const utils::Config& cfg);

// The size and rate the camera is opened with: the settings against the video's own, its size
// as shown (shown_size).
platform::CameraMode output_format(const Settings& settings, Size shown, double source_fps);

// True when the video's own size or rate stands in for an unset "output_width",
// "output_height" or "fps".
bool takes_video_format(const Settings& settings);

// What can be told of the settings before the video is opened: the settings to go on with, or
// the result to end with (its ERROR logged) for a video that is no file or a setting that
// cannot serve.
std::variant<Settings, Result> read_settings(const utils::Config& cfg);

}  // namespace streamer
