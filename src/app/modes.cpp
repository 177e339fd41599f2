#include "app/modes.h"

#include <spdlog/spdlog.h>

#include <cstdio>
#include <exception>
#include <filesystem>
#include <system_error>
#include <variant>

#include "app/options.h"
#include "app/selftest.h"
#include "app/tray_app.h"
#include "platform/instance_lock.h"
#include "platform/interrupt.h"
#include "utils/app_files.h"
#include "utils/autostart.h"
#include "utils/config.h"
#include "utils/interrupted_saves.h"
#include "utils/log.h"

namespace fs = std::filesystem;

namespace app {

namespace {

// Held by the running default mode; a second start from the same folder finds it taken.
const char* const INSTANCE_LOCK_NAME = "instance.lock";

int run_default_mode(const Options& options, StreamerLink streamer, const SoundLink& sound) {
    // Until the tray takes them: a session ending now must not cut the first save short.
    platform::hold_termination_requests();
    const auto lock =
        platform::try_lock_instance(utils::path_in(utils::LOG_DIR, INSTANCE_LOCK_NAME));
    if (!lock) {
        spdlog::info("程序已在运行（{}），本次启动直接退出", utils::APP_DIR);
        return 0;
    }

    utils::remove_interrupted_saves();
    utils::Config cfg = utils::load_config();
    std::error_code ec;
    if (!fs::exists(utils::fs_path(utils::CONFIG_PATH), ec)) {
        // Only the defaults, for the user to edit: a folder that takes no file (a full drive)
        // does not keep the program from running on them.
        try {
            utils::save_config(cfg);
        } catch (const std::exception& e) {
            spdlog::warn("无法写入默认配置 config.json，使用默认配置运行: {}", e.what());
        }
    }
    // Only a mirror for the user's eyes: the logon entry itself stays the record.
    utils::set(cfg, "start_with_windows", utils::auto_start_enabled());
    spdlog::info("启动参数: {}", options_text(options));

    TrayApp tray(std::move(cfg), streamer, sound);
    tray.run();
    return 0;
}

}  // namespace

int main(int argc, char** argv, StreamerLink streamer, const SoundLink& sound) {
    const ParseResult parsed = parse_options(argc, argv);
    if (const auto* exit = std::get_if<Exit>(&parsed)) return exit->status;
    const Options& options = std::get<Options>(parsed);

    try {
        if (options.selftest) return selftest(streamer);
        utils::setup_logging("INFO");
        if (options.streamer) {
            // What the settings alone tell is found before the decoding libraries are loaded.
            const auto settings = stream_contract::read_settings(utils::load_config());
            if (const auto* early = std::get_if<stream_contract::Result>(&settings)) return *early;
            return streamer().main(std::get<stream_contract::Settings>(settings));
        }
        return run_default_mode(options, streamer, sound);
    } catch (const std::exception& e) {
        // Nothing below handled it: say so wherever it can still be seen.
        if (spdlog::default_logger_raw()) spdlog::error("程序异常退出: {}", e.what());
        std::fprintf(stderr, "%s: %s\n", utils::PROGRAM_NAME, e.what());
        return 1;
    }
}

}  // namespace app
