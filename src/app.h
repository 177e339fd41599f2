// The entry and its modes: options, the tray application, the self-test.
#pragma once

#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "platform/tray.h"
#include "utils.h"
#include "watcher.h"

namespace app {

struct Options {
    bool background = false;
    bool streamer = false;
    bool selftest = false;
};

// What the command line asks for: options to run with, or an exit with this status
// (after help or a usage error, already printed).
struct Exit {
    int status;
};
using ParseResult = std::variant<Options, Exit>;

// Parses argv with unique-prefix abbreviations; prints help or usage errors itself.
ParseResult parse_options(int argc, char** argv);

// {'background': True, 'streamer': False, 'selftest': False}
std::string options_text(const Options& options);

// The tray icon: a camera on a transparent 64x64 RGBA image.
platform::RgbaImage build_icon_image();

// The menu's texts, from the state they show.
std::string status_text(bool partner_active, bool streaming, const utils::Json& video_path);
std::string video_item_text(const utils::Json& video_path);
std::string start_item_text(bool streaming);

// Why a file chosen in the dialog cannot become the video, or none when it can: it must be an
// existing regular file (links followed), named in UTF-8 so that config.json can hold it.
std::optional<std::string> video_refusal(const std::string& path);

// The default mode's icon and menu; owns the configuration and the watcher.
class TrayApp {
  public:
    // Creates the watcher; no thread and no icon yet.
    explicit TrayApp(utils::Config cfg);
    ~TrayApp();
    TrayApp(const TrayApp&) = delete;
    TrayApp& operator=(const TrayApp&) = delete;

    // Shows the icon and serves it until the user quits; returns once monitoring has ended.
    // Throws std::runtime_error when the icon cannot be shown.
    void run();

    std::vector<platform::TrayItem> _build_menu();
    // Two lines: the partner and streaming state, then the video.
    std::string _status_text() const;
    // Any thread; never waits for the tray thread.
    void _refresh_menu();

    // Menu actions; tray thread.
    void _select_video();
    void _toggle_start();
    void _toggle_auto_start();
    void _open_log_dir();
    void _quit();

  private:
    void _end();
    void _on_terminate();
    void _on_desktop_gone(platform::DesktopLoss loss);
    // Ends the program as Quit does, for a reason outside the menu: logs `why`, then ends.
    void _leave(const std::string& why);
    // Runs an action, logging what it did not handle itself; a Quit chosen meanwhile is carried
    // out once it returns.
    void _guarded(void (TrayApp::*action)());

    utils::SharedConfig cfg;
    watcher::Watcher watcher;
    // Set on the tray thread before the monitoring thread starts and reset after it ended.
    platform::TrayPtr icon;
    // Tray thread only.
    bool in_action = false;
    bool quit_pending = false;
};

// The diagnostic mode: brings up each component in turn, one progress line after each.
// Returns the exit status.
int _selftest();

// The whole program; returns the process's exit status.
int main(int argc, char** argv);

}  // namespace app
