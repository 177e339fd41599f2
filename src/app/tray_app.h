// The default mode: the tray icon and its menu, over the watcher.
#pragma once

#include <functional>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "app/sound_link.h"
#include "app/streamer_link.h"
#include "platform/tray.h"
#include "stream_contract/tray_settings.h"
#include "utils/config.h"
#include "watcher/watcher.h"

namespace app {

struct SizeChoice;
struct FitChoice;

// Owns the configuration and the watcher.
class TrayApp {
  public:
    // Creates the watcher; no thread and no icon yet. `streamer` is asked for the camera's mode
    // when a camera needs it offered before streaming; `sound` lists the outputs and keeps the
    // virtual microphone.
    TrayApp(utils::Config cfg, StreamerLink streamer, const SoundLink& sound);
    ~TrayApp();
    TrayApp(const TrayApp&) = delete;
    TrayApp& operator=(const TrayApp&) = delete;

    // Shows the icon and serves it until the user quits; returns once monitoring has ended.
    // Throws std::runtime_error when the icon cannot be shown.
    void run();

    // The menu's items, their texts and actions bound to this application.
    std::vector<platform::TrayItem> build_menu();

  private:
    // Two lines: the partner and streaming state, then the video.
    std::string _status_line() const;
    // Any thread; never waits for the tray thread.
    void _refresh_menu();

    // The camera's shape submenu: its choices, their marks failing as `failures` tell, then
    // the list shown, with a size set by hand as an item of its own.
    std::vector<platform::TrayItem> _camera_shape_items(
        const std::shared_ptr<std::multiset<std::string>>& failures);
    std::vector<platform::TrayItem> _with_custom_size(
        std::vector<platform::TrayItem> choices) const;

    // The sound submenu's items, for the outputs read when it last opened.
    std::vector<platform::TrayItem> _sound_items();
    // Reads the outputs present, as the sound submenu opens; a list that cannot be read is
    // none, said once until it can be read again.
    void _read_sound_outputs();
    // The virtual microphone made present or removed, as "virtual" is or stops being the
    // setting; each logs what it did or could not do.
    void _keep_virtual_microphone();
    void _drop_virtual_microphone();

    // Menu actions; tray thread.
    void _select_video();
    void _choose_camera_size(const SizeChoice& choice);
    void _choose_fit(const FitChoice& choice);
    // Saves `value` as "audio_output", the choice labelled `label`, and takes it in.
    void _choose_sound_output(const utils::Json& value, const std::string& label);
    // Saves `next`, a choice of the menu; true when it is saved, else the failure is logged as
    // `setting` left at `before` and nothing changes.
    bool _save_choice(const utils::Config& next, const char* setting, const std::string& before);
    // Saves `next`, a change of the camera's shape told as `change`, and takes it in: the OBS
    // camera offers it, a running stream restarts with it. A save that fails changes nothing.
    void _change_camera_shape(const utils::Config& next, const std::string& change,
                              const std::string& before);
    void _toggle_start();
    void _toggle_auto_start();
    void _open_log_dir();
    void _quit();

    // Ends monitoring and the tray loop.
    void _end();
    void _on_terminate();
    void _on_desktop_gone(platform::DesktopLoss loss);
    // Ends the program as Quit does, for a reason outside the menu: logs `why`, then ends.
    void _leave(const std::string& why);
    // Runs an action, logging what it did not handle itself; a Quit chosen meanwhile is carried
    // out once it returns.
    void _guarded(void (TrayApp::*action)());
    void _guarded(const std::function<void()>& action);

    stream_contract::TrayConfig _cfg;
    StreamerLink _streamer;
    const SoundLink& _sound;
    watcher::Watcher _watcher;
    // Set on the tray thread before the monitoring thread starts and reset after it ended.
    platform::TrayPtr _icon;
    // Tray thread only.
    bool _in_action = false;
    bool _quit_pending = false;
    // The outputs the sound submenu lists and the failure last said of reading them.
    std::vector<platform::AudioDevice> _sound_outputs;
    std::string _sound_outputs_failure;
};

}  // namespace app
