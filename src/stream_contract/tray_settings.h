// config.json as the tray process reads it: each setting the menu shows or the watcher acts on,
// typed once by the rules the streamer reads it by, and the JSON kept only for saving what the
// user changes.
#pragma once

#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "stream_contract/fit.h"
#include "stream_contract/settings.h"
#include "utils/config.h"

namespace stream_contract {

// "video_path" as the streamer reads it: a text is the file, an unset value none. A value of
// another type (a hand edit), which the streamer refuses, is no file but is shown as it reads.
struct VideoSetting {
    std::string path;                  // empty while no file is chosen
    std::optional<std::string> shown;  // the menu's name for it; none while unset
    friend bool operator==(const VideoSetting&, const VideoSetting&) = default;
};

// "output_width" or "output_height" as the streamer reads it.
struct CameraSide {
    std::optional<int> pixels;  // 0 while unset, the video's own; none when it is no number
    std::string written;        // a value that is no number as config.json holds it; else empty
    friend bool operator==(const CameraSide&, const CameraSide&) = default;
};

struct TraySettings {
    VideoSetting video;
    CameraSide width{0, {}};
    CameraSide height{0, {}};
    // The fit the streamer uses: a text that names no fit, or a value of another type, is the
    // default, contain.
    Fit fit = Fit::contain;
    SoundOutput sound;
    // The settings a streamer started now reads, for the camera they ask for; none when one of
    // them cannot serve, which the streamer reports as it starts.
    std::optional<Settings> stream;
    // "target_processes", as partner detection reads it (utils/detection.h).
    utils::Json partner_keywords;
    // "check_interval" in seconds; none for a value that is no finite number, which
    // `check_interval_written` then holds as config.json does.
    std::optional<double> check_interval;
    std::string check_interval_written;
    bool auto_start = true;  // "auto_start_streaming_when_partner_detected"
    bool auto_stop = true;   // "stop_streaming_when_partner_gone"
};

// The settings of `cfg`. Never throws: a value that cannot serve is kept as the types above say.
TraySettings tray_settings(const utils::Config& cfg);

// The one configuration of the tray process, safe to read from one thread while another changes
// it: the JSON to save a change into and its settings, read again at each change.
class TrayConfig {
  public:
    explicit TrayConfig(utils::Config cfg);
    // The JSON, to save a change of the user's into.
    utils::Config json() const;
    TraySettings settings() const;
    // Takes in a change already saved.
    void set(std::string_view key, utils::Json value);

  private:
    mutable std::mutex _mutex;
    utils::Config _json;
    TraySettings _settings;
};

}  // namespace stream_contract
