#include "app/tray_app.h"

#include <spdlog/spdlog.h>

#include <exception>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <set>
#include <stdexcept>
#include <string>
#include <thread>

#include "app/camera_offer.h"
#include "app/camera_shape.h"
#include "app/chosen_video.h"
#include "app/icon.h"
#include "app/menu_text.h"
#include "app/shown.h"
#include "app/sound_menu.h"
#include "base/text.h"
#include "platform/dialog.h"
#include "platform/shell.h"
#include "utils/app_files.h"
#include "utils/autostart.h"

namespace fs = std::filesystem;

namespace app {

namespace {

const char* const TRAY_ID = utils::PROGRAM_NAME;
const char* const TRAY_TITLE = "直播伴侣虚拟摄像头";
const char* const DIALOG_TITLE = "选择要推送到虚拟摄像头的视频";
const char* const CAMERA_SHAPE_MENU = "摄像头画面";

}  // namespace

TrayApp::TrayApp(utils::Config config, StreamerLink streamer, const SoundLink& sound)
    : _cfg(std::move(config)),
      _streamer(streamer),
      _sound(sound),
      _watcher(
          _cfg, [this] { _refresh_menu(); },
          [this](const std::string& text) {
              if (_icon) platform::show_notice(*_icon, TRAY_TITLE, text);
          }) {}

TrayApp::~TrayApp() = default;

void TrayApp::run() {
    platform::TrayIconSpec spec;
    spec.id = TRAY_ID;
    spec.image = build_icon_image();
    spec.title = TRAY_TITLE;
    spec.items = build_menu();
    spec.on_terminate = [this] { _on_terminate(); };
    spec.on_desktop_gone = [this](platform::DesktopLoss loss) { _on_desktop_gone(loss); };
    spec.on_no_host = [] {
        spdlog::error("未找到系统托盘（StatusNotifierWatcher），托盘图标可能无法显示");
    };
    try {
        _icon = platform::create_tray(std::move(spec));
    } catch (const std::exception& e) {
        throw std::runtime_error(std::string("无法创建托盘图标: ") + e.what());
    }

    offer_camera_mode(_cfg.snapshot(), _streamer);
    // Before any stream: a program may choose the microphone before the partner runs.
    if (plays_into_virtual_microphone(_cfg.snapshot())) _keep_virtual_microphone();
    std::thread monitoring([this] {
        try {
            _watcher.run();
        } catch (const std::exception& e) {
            spdlog::error("监控线程异常结束: {}", e.what());
        }
    });
    spdlog::info("程序已启动，常驻后台运行");
    platform::run_tray_loop(*_icon);
    monitoring.join();
    // Once the streamer has ended, so that nothing plays into it while it goes.
    if (plays_into_virtual_microphone(_cfg.snapshot())) _drop_virtual_microphone();
    _icon.reset();
}

std::vector<platform::TrayItem> TrayApp::build_menu() {
    using Kind = platform::TrayItem::Kind;
    using Text = std::optional<std::string>;
    // Texts and check marks are asked at every refresh; see Shown.
    const auto failures = std::make_shared<Failures>();
    const auto action = [this](void (TrayApp::*method)()) {
        return [this, method] { _guarded(method); };
    };
    std::vector<platform::TrayItem> items;
    items.push_back(
        {Kind::normal, shown<Text>([this] { return _status_line(); }, failures), {}, {}});
    items.push_back({Kind::separator, {}, {}, {}});
    items.push_back(
        {Kind::normal,
         shown<Text>([this] { return video_item_text(_cfg.get("video_path")); }, failures),
         {},
         action(&TrayApp::_select_video)});
    // Asked again at every refresh, so a size set by hand shows as its own item until another
    // is chosen.
    items.push_back(
        {Kind::submenu,
         fixed_text(CAMERA_SHAPE_MENU),
         {},
         {},
         false,
         [this, choices = _camera_shape_items(failures)] { return _with_custom_size(choices); }});
    // The outputs are read as the submenu opens, not at every refresh.
    items.push_back({Kind::submenu,
                     fixed_text(SOUND_MENU),
                     {},
                     {},
                     false,
                     [this] { return _sound_items(); },
                     [this] { shielded([this] { _read_sound_outputs(); }); }});
    items.push_back(
        {Kind::normal,
         shown<Text>([this] { return start_item_text(_watcher.streaming()); }, failures),
         {},
         action(&TrayApp::_toggle_start)});
    items.push_back({Kind::separator, {}, {}, {}});
    items.push_back({Kind::check, fixed_text("开机自动运行"),
                     shown<bool>([] { return utils::auto_start_enabled(); }, failures),
                     action(&TrayApp::_toggle_auto_start)});
    items.push_back(
        {Kind::normal, fixed_text("打开日志目录"), {}, action(&TrayApp::_open_log_dir)});
    items.push_back({Kind::separator, {}, {}, {}});
    // Quit is taken even while another action runs (a dialog, a stop), and ends the program.
    items.push_back({Kind::normal, fixed_text("退出"), {}, [this] { _quit(); }, true});
    return items;
}

std::string TrayApp::_status_line() const {
    return status_text(_watcher.partner_active(), _watcher.streaming(), _cfg.get("video_path"));
}

void TrayApp::_refresh_menu() {
    if (_icon) platform::refresh_tray(*_icon);
}

std::vector<platform::TrayItem> TrayApp::_camera_shape_items(
    const std::shared_ptr<Failures>& failures) {
    using Kind = platform::TrayItem::Kind;
    std::vector<platform::TrayItem> items;
    for (const SizeChoice& choice : SIZE_CHOICES)
        items.push_back(
            {Kind::radio, fixed_text(choice.label),
             shown<bool>([this, &choice] { return size_chosen(_cfg.snapshot()) == &choice; },
                         failures),
             [this, &choice] { _guarded([this, &choice] { _choose_camera_size(choice); }); }});
    items.push_back({Kind::separator, {}, {}, {}});
    for (const FitChoice& choice : FIT_CHOICES)
        items.push_back(
            {Kind::radio, fixed_text(choice.label),
             shown<bool>([this, &choice] { return &fit_chosen(_cfg.snapshot()) == &choice; },
                         failures),
             [this, &choice] { _guarded([this, &choice] { _choose_fit(choice); }); }});
    return items;
}

std::vector<platform::TrayItem> TrayApp::_with_custom_size(
    std::vector<platform::TrayItem> choices) const {
    // A size set by hand: shown as what it is, and not offered again once another is chosen.
    const utils::Config now = _cfg.snapshot();
    if (!size_chosen(now))
        choices.insert(choices.begin() + std::size(SIZE_CHOICES),
                       {platform::TrayItem::Kind::radio,
                        fixed_text(custom_size_text(now)),
                        [] { return true; },
                        {}});
    return choices;
}

std::vector<platform::TrayItem> TrayApp::_sound_items() {
    std::vector<platform::TrayItem> items;
    shielded([&] {
        for (const SoundEntry& entry : sound_entries(_cfg.snapshot(), _sound_outputs)) {
            std::function<void()> action;
            if (entry.choosable)
                action = [this, entry] {
                    _guarded([this, &entry] { _choose_sound_output(entry.value, entry.label); });
                };
            items.push_back({platform::TrayItem::Kind::radio, fixed_text(entry.label),
                             [checked = entry.checked] { return checked; }, std::move(action)});
        }
    });
    return items;
}

void TrayApp::_read_sound_outputs() {
    try {
        _sound_outputs = _sound.outputs();
        _sound_outputs_failure.clear();
    } catch (const std::exception& e) {
        _sound_outputs.clear();
        if (e.what() == _sound_outputs_failure) return;
        _sound_outputs_failure = e.what();
        spdlog::warn("无法读取声音输出设备，视频声音菜单只列出固定选项: {}", e.what());
    }
}

void TrayApp::_keep_virtual_microphone() {
    try {
        if (const auto microphone = _sound.ensure_virtual_microphone())
            spdlog::info("虚拟麦克风已就绪: {}", microphone->microphone);
        else
            spdlog::warn("没有可用作虚拟麦克风的虚拟音频线 (virtual audio cable)");
    } catch (const std::exception& e) {
        spdlog::warn("无法创建虚拟麦克风: {}", e.what());
    }
}

void TrayApp::_drop_virtual_microphone() {
    try {
        _sound.remove_virtual_microphone();
        spdlog::info("虚拟麦克风已移除");
    } catch (const std::exception& e) {
        spdlog::warn("无法移除虚拟麦克风: {}", e.what());
    }
}

void TrayApp::_guarded(void (TrayApp::*action)()) {
    _guarded([this, action] { (this->*action)(); });
}

void TrayApp::_guarded(const std::function<void()>& action) {
    _in_action = true;
    shielded(action);
    _in_action = false;
    if (_quit_pending) _end();
}

void TrayApp::_select_video() {
    std::optional<std::string> chosen;
    try {
        chosen = platform::choose_file(
            DIALOG_TITLE, {{"视频文件", {"*.mp4", "*.avi", "*.mkv", "*.mov", "*.flv", "*.wmv"}},
                           {"所有文件", {"*.*"}}});
    } catch (const std::exception& e) {
        spdlog::error("打开文件选择框失败: {}", e.what());
        return;
    }
    if (!chosen) return;
    if (const auto refusal = video_refusal(*chosen)) {
        spdlog::warn("未采用所选视频 {}: {}，视频仍为 {}", base::printable(*chosen), *refusal,
                     video_shown(_cfg.get("video_path")).value_or(NO_VIDEO));
        return;
    }
    // Saved before it is taken in: a save that fails leaves the menu on what config.json holds.
    utils::Config next = _cfg.snapshot();
    utils::set(next, "video_path", *chosen);
    utils::save_config(next);
    _cfg.set("video_path", *chosen);
    spdlog::info("已选择视频: {}", *chosen);
    offer_camera_mode(next, _streamer);
    if (_watcher.streaming()) _watcher.restart_streamer();
    _refresh_menu();
}

void TrayApp::_choose_camera_size(const SizeChoice& choice) {
    const utils::Config now = _cfg.snapshot();
    const SizeChoice* before = size_chosen(now);
    if (before == &choice) return;
    utils::Config next = now;
    utils::set(next, "output_width", choice.width);
    utils::set(next, "output_height", choice.height);
    _change_camera_shape(next, std::string("摄像头画面大小已改为 ") + choice.label,
                         before ? before->label : custom_size_text(now));
}

void TrayApp::_choose_fit(const FitChoice& choice) {
    const utils::Config now = _cfg.snapshot();
    const FitChoice& before = fit_chosen(now);
    if (&before == &choice) return;
    utils::Config next = now;
    utils::set(next, "fit", choice.fit);
    _change_camera_shape(next, std::string("摄像头画面显示方式已改为 ") + choice.label,
                         before.label);
}

bool TrayApp::_save_choice(const utils::Config& next, const char* setting,
                           const std::string& before) {
    // Saved before it is taken in: a save that fails leaves everything on what config.json
    // holds.
    try {
        utils::save_config(next);
        return true;
    } catch (const std::exception& e) {
        spdlog::error("无法保存{}设置，仍为 {}: {}", setting, before, e.what());
        _refresh_menu();
        return false;
    }
}

void TrayApp::_change_camera_shape(const utils::Config& next, const std::string& change,
                                   const std::string& before) {
    if (!_save_choice(next, "摄像头画面", before)) return;
    for (const char* key : {"output_width", "output_height", "fit"})
        if (const utils::Json* value = utils::find(next, key)) _cfg.set(key, *value);
    spdlog::info("{}", change);
    // A program that opens the camera next is offered the new size; a running stream takes it
    // up at once, so the partner application shows it.
    offer_camera_mode(next, _streamer);
    if (_watcher.streaming()) _watcher.restart_streamer();
    _refresh_menu();
}

void TrayApp::_choose_sound_output(const utils::Json& value, const std::string& label) {
    const utils::Config now = _cfg.snapshot();
    const utils::Json* stored = utils::find(now, "audio_output");
    if (stored && *stored == value) return;
    std::string before;
    for (const SoundEntry& entry : sound_entries(now, _sound_outputs)) {
        if (!entry.checked) continue;
        // The output chosen already, named by hand; a value that cannot serve is replaced.
        if (entry.value == value && sound_setting_valid(now)) return;
        before = entry.label;
    }
    utils::Config next = now;
    utils::set(next, "audio_output", value);
    if (!_save_choice(next, "视频声音", before)) return;
    _cfg.set("audio_output", value);
    spdlog::info("视频声音已改为 {}", label);
    const bool was_virtual = plays_into_virtual_microphone(now);
    const bool is_virtual = plays_into_virtual_microphone(next);
    if (is_virtual && !was_virtual) _keep_virtual_microphone();
    // The stream reads the setting as it starts.
    if (_watcher.streaming()) _watcher.restart_streamer();
    if (was_virtual && !is_virtual) _drop_virtual_microphone();
    _refresh_menu();
}

void TrayApp::_toggle_start() {
    if (_watcher.streaming()) {
        _watcher.stop_streamer();
    } else {
        _watcher.start_streamer();
    }
    _refresh_menu();
}

void TrayApp::_toggle_auto_start() {
    const bool enable = !utils::auto_start_enabled();
    utils::set_auto_start(enable);
    utils::Config next = _cfg.snapshot();
    utils::set(next, "start_with_windows", enable);
    try {
        utils::save_config(next);
    } catch (...) {
        // Undone, so that the check mark, the logon entry and config.json agree on the old state.
        try {
            utils::set_auto_start(!enable);
        } catch (const std::exception& e) {
            spdlog::error("撤销开机自启的更改失败: {}", e.what());
        }
        throw;
    }
    _cfg.set("start_with_windows", enable);
    spdlog::info("开机自启已{}", enable ? "开启" : "关闭");
    _refresh_menu();
}

void TrayApp::_open_log_dir() {
    try {
        fs::create_directories(utils::fs_path(utils::LOG_DIR));
        platform::open_folder(utils::LOG_DIR);
    } catch (const std::exception& e) {
        spdlog::error("打开日志目录失败: {}", e.what());
    }
}

void TrayApp::_quit() {
    shielded([this] {
        spdlog::info("用户退出程序");
        platform::hide_tray(*_icon);
        // Nested in a running action: that one is ended (a dialog closes) and the program ends
        // once it has returned, since the watcher may be inside it.
        platform::cancel_file_dialog();
    });
    if (_in_action) {
        // A restart under way (a new video) starts no new streamer once the loop is told to end.
        shielded([this] { _watcher.end_loop(); });
        _quit_pending = true;
    } else {
        _end();
    }
}

void TrayApp::_on_terminate() {
    _leave("收到结束信号，程序退出");
}

void TrayApp::_on_desktop_gone(platform::DesktopLoss loss) {
    const char* cause = loss == platform::DesktopLoss::display ? "与显示服务器的连接已断开"
                        : loss == platform::DesktopLoss::session_bus ? "会话总线已关闭"
                                                                     : "收到挂断信号 (SIGHUP)";
    _leave(std::string("桌面会话已结束（") + cause + "），停止推流并退出");
}

void TrayApp::_leave(const std::string& why) {
    shielded([&] {
        spdlog::info("{}", why);
        // The icon goes at once, not after the streamer's stop.
        platform::hide_tray(*_icon);
        // A dialog left open would hold the loop until someone closed it.
        platform::cancel_file_dialog();
    });
    _end();
}

// Each half on its own, so that the loop ends whatever the other one did.
void TrayApp::_end() {
    shielded([this] { _watcher.end_loop(); });
    shielded([this] { platform::end_tray_loop(*_icon); });
}

}  // namespace app
