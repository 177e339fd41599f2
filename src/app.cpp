#include "app.h"

#include <getopt.h>
#include <spdlog/spdlog.h>

#include <cstdio>
#include <ctime>
#include <exception>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <set>
#include <stdexcept>
#include <string_view>
#include <system_error>
#include <thread>

#include "platform/camera_mode.h"
#include "platform/dialog.h"
#include "platform/module.h"
#include "platform/procs.h"
#include "platform/system.h"
#include "streamer.h"
#include "utils.h"

namespace app {

namespace {

constexpr const char* PROGRAM = "Framewarden";
constexpr const char* DESCRIPTION = "直播伴侣虚拟摄像头自动推流";
constexpr const char* USAGE = "usage: Framewarden [-h] [--background] [--streamer] [--selftest]\n";

void print_help() {
    std::printf(
        "%s\n%s\n\n"
        "options:\n"
        "  -h, --help    show this help message and exit\n"
        "  --background  后台模式（开机自启用）\n"
        "  --streamer    以推流子进程模式运行（内部使用）\n"
        "  --selftest    诊断模式（内部使用）\n",
        USAGE, DESCRIPTION);
}

Exit usage_error(const std::string& message) {
    std::fprintf(stderr, "%s%s: error: %s\n", USAGE, PROGRAM, message.c_str());
    return Exit{2};
}

const char* py_bool(bool b) {
    return b ? "True" : "False";
}

namespace fs = std::filesystem;

using utils::fs_path;

// Where a path's file name starts: after the last folder separator of the platform.
#ifdef _WIN32
constexpr char PATH_SEPARATOR = '\\';
#else
constexpr char PATH_SEPARATOR = '/';
#endif

// The video as the menu names it, or none while no video is chosen. A value that is not a text
// (a hand edit) is shown as it reads.
std::optional<std::string> video_shown(const utils::Json& video_path) {
    if (utils::is_unset(video_path)) return std::nullopt;
    return utils::to_text(video_path);
}

const char* const TRAY_ID = "Framewarden";
const char* const TRAY_TITLE = "直播伴侣虚拟摄像头";
const char* const DIALOG_TITLE = "选择要推送到虚拟摄像头的视频";
// Held by the running default mode; a second start from the same folder finds it taken.
const char* const INSTANCE_LOCK_NAME = "instance.lock";

int run_default_mode(const Options& options) {
    const auto lock = platform::try_lock_instance(utils::LOG_DIR + "/" + INSTANCE_LOCK_NAME);
    if (!lock) {
        spdlog::info("程序已在运行（{}），本次启动直接退出", utils::APP_DIR);
        return 0;
    }

    utils::Config cfg = utils::load_config();
    std::error_code ec;
    if (!fs::exists(fs_path(utils::CONFIG_PATH), ec)) utils::save_config(cfg);
    try {
        utils::set(cfg, "start_with_windows", utils::auto_start_enabled());
    } catch (const std::exception&) {
        // The mirror is only informative; the entry itself stays the record.
    }
    spdlog::info("启动参数: {}", options_text(options));

    TrayApp app(std::move(cfg));
    app.run();
    return 0;
}

// ---- Icon ------------------------------------------------------------------------------------

struct Rgb {
    std::uint8_t r, g, b;
};

// Fills, opaque, every pixel whose centre lies inside the shape.
class Canvas {
  public:
    explicit Canvas(platform::RgbaImage& image) : _image(image) {}

    template <typename Inside>
    void fill(int x0, int y0, int x1, int y1, Rgb colour, Inside inside) {
        for (int y = std::max(y0, 0); y <= std::min(y1, _image.height - 1); ++y) {
            for (int x = std::max(x0, 0); x <= std::min(x1, _image.width - 1); ++x) {
                if (!inside(x + 0.5, y + 0.5)) continue;
                std::uint8_t* p = &_image.pixels[(static_cast<size_t>(y) * _image.width + x) * 4];
                p[0] = colour.r;
                p[1] = colour.g;
                p[2] = colour.b;
                p[3] = 255;
            }
        }
    }

    // Boxes name their corner pixels, both inclusive: the shape spans [x0, x1 + 1).
    void rectangle(int x0, int y0, int x1, int y1, Rgb colour) {
        fill(x0, y0, x1, y1, colour, [](double, double) { return true; });
    }

    void ellipse(int x0, int y0, int x1, int y1, Rgb colour) {
        const double cx = (x0 + x1 + 1) / 2.0, cy = (y0 + y1 + 1) / 2.0;
        const double rx = (x1 - x0 + 1) / 2.0, ry = (y1 - y0 + 1) / 2.0;
        fill(x0, y0, x1, y1, colour, [=](double x, double y) {
            const double dx = (x - cx) / rx, dy = (y - cy) / ry;
            return dx * dx + dy * dy <= 1.0;
        });
    }

    void rounded_rectangle(int x0, int y0, int x1, int y1, int radius, Rgb colour) {
        // Inside when within `radius` of the rectangle shrunk by the radius on every side.
        const double left = x0 + radius, right = x1 + 1 - radius;
        const double top = y0 + radius, bottom = y1 + 1 - radius;
        fill(x0, y0, x1, y1, colour, [=](double x, double y) {
            const double dx = x < left ? left - x : (x > right ? x - right : 0.0);
            const double dy = y < top ? top - y : (y > bottom ? y - bottom : 0.0);
            return dx * dx + dy * dy <= static_cast<double>(radius) * radius;
        });
    }

  private:
    platform::RgbaImage& _image;
};

// ---- The chosen video ---------------------------------------------------------------------------

// Length of the UTF-8 sequence at s[i], or 0 when none starts there. Surrogate code points are
// taken too: config.json keeps them as escapes and gives them back unchanged.
size_t utf8_sequence(std::string_view s, size_t i) {
    const auto byte = [&](size_t k) { return static_cast<unsigned char>(s[k]); };
    const unsigned char lead = byte(i);
    if (lead < 0x80) return 1;
    size_t n = 0;
    unsigned min = 0, code = 0;
    if (lead >= 0xC2 && lead <= 0xDF)
        n = 2, min = 0x80, code = lead & 0x1Fu;
    else if (lead >= 0xE0 && lead <= 0xEF)
        n = 3, min = 0x800, code = lead & 0x0Fu;
    else if (lead >= 0xF0 && lead <= 0xF4)
        n = 4, min = 0x10000, code = lead & 0x07u;
    else
        return 0;
    if (i + n > s.size()) return 0;
    for (size_t k = 1; k < n; ++k) {
        if ((byte(i + k) & 0xC0) != 0x80) return 0;
        code = code << 6 | (byte(i + k) & 0x3Fu);
    }
    return code >= min && code <= 0x10FFFF ? n : 0;
}

// The path as a log line can show it: each byte that is not UTF-8 as \xNN.
std::string printable(std::string_view path) {
    static const char* const HEX = "0123456789ABCDEF";
    std::string out;
    for (size_t i = 0; i < path.size();) {
        if (const size_t n = utf8_sequence(path, i)) {
            out.append(path.substr(i, n));
            i += n;
            continue;
        }
        const auto b = static_cast<unsigned char>(path[i++]);
        out += "\\x";
        out += HEX[b >> 4];
        out += HEX[b & 0xF];
    }
    return out;
}

// ---- What the tray's loop calls back ----------------------------------------------------------

// The tray's loop calls back from the toolkit, where an exception would end the process: each
// callback logs what it could not do, as a menu action does, and returns normally.
constexpr const char* ACTION_FAILED = "菜单操作出错: {}";

void shielded(const std::function<void()>& run) noexcept {
    try {
        run();
    } catch (const std::exception& e) {
        spdlog::error(ACTION_FAILED, e.what());
    } catch (...) {
        spdlog::error(ACTION_FAILED, "未知错误");
    }
}

// The failures of the menu's texts and check marks that are logged and not yet over. They are
// evaluated at every refresh, and a refresh follows every tick: a failure is logged once, even
// when several items meet it, until each of them has evaluated again.
using Failures = std::multiset<std::string>;

// One menu text or check mark; while it fails the item keeps what it showed.
template <typename T>
class Shown {
  public:
    Shown(std::function<T()> evaluate, std::shared_ptr<Failures> failures)
        : _evaluate(std::move(evaluate)), _failures(std::move(failures)) {}

    T operator()() {
        try {
            _shown = _evaluate();
            set_failure({});
        } catch (const std::exception& e) {
            set_failure(e.what());
        } catch (...) {
            set_failure("未知错误");
        }
        return _shown;
    }

  private:
    void set_failure(const std::string& message) {
        if (message == _failure) return;
        if (!_failure.empty()) _failures->erase(_failures->find(_failure));
        _failure = message;
        if (message.empty()) return;
        if (!_failures->contains(message)) spdlog::error(ACTION_FAILED, message);
        _failures->insert(message);
    }

    std::function<T()> _evaluate;
    std::shared_ptr<Failures> _failures;
    T _shown{};  // none keeps a label as it is
    std::string _failure;
};

template <typename T, typename F>
std::function<T()> shown(F evaluate, const std::shared_ptr<Failures>& failures) {
    auto item = std::make_shared<Shown<T>>(std::move(evaluate), failures);
    return [item] { return (*item)(); };
}

// ---- The streamer unit -----------------------------------------------------------------------

// Linked in, or loaded from its module beside the executable on first use, so that the tray
// process never maps FFmpeg and the libraries its codecs bring.
const streamer::Unit& streamer_unit() {
#ifdef FRAMEWARDEN_STREAMER_MODULE
    static const streamer::Unit& unit = []() -> const streamer::Unit& {
        const std::string path = utils::APP_DIR + "/" FRAMEWARDEN_STREAMER_MODULE;
        try {
            const platform::ModulePtr module = platform::load_module(path);
            return *static_cast<const streamer::Unit*>(
                platform::module_symbol(*module, "framewarden_streamer_unit"));
        } catch (const std::runtime_error& e) {
            throw std::runtime_error(std::string("无法加载推流模块: ") + e.what());
        }
    }();
    return unit;
#else
    return framewarden_streamer_unit;
#endif
}

// A program that opens the camera before any stream has run (the partner application started
// first) is offered the mode the stream will send, where the camera would offer none. The
// streamer unit is asked for the mode only when the camera needs it: never on Linux, so the
// tray process there never loads FFmpeg.
void offer_camera_mode(const utils::Config& cfg) {
    try {
        platform::offer_camera_mode(
            streamer::_pick_backend(cfg), streamer::_device(cfg),
            [&cfg]() -> std::optional<platform::CameraMode> {
                const auto out = streamer_unit().camera_format(cfg);
                if (!out) return std::nullopt;  // the stream tells what is wrong with the video
                return platform::CameraMode{out->width, out->height, out->fps};
            });
    } catch (const streamer::InvalidSetting&) {  // the stream reports the setting
    } catch (const std::exception& e) {
        spdlog::warn("无法预先写入虚拟摄像头的格式: {}", e.what());
    }
}

// ---- Self-test -------------------------------------------------------------------------------

const char* const SELFTEST_FILE = "selftest.txt";

void append_progress(const std::string& step) {
    char stamp[16];
    const std::time_t now = std::time(nullptr);
    std::strftime(stamp, sizeof stamp, "%H:%M:%S", std::localtime(&now));
    const std::string path = utils::LOG_DIR + "/" + SELFTEST_FILE;
    std::ofstream out(fs_path(path), std::ios::binary | std::ios::app);
    out << stamp << ' ' << step << "\r\n";
    out.close();
    if (!out) throw std::system_error(errno ? errno : EIO, std::generic_category(), path);
}

}  // namespace

std::optional<std::string> video_refusal(const std::string& path) {
    for (size_t i = 0; i < path.size();) {
        const size_t n = utf8_sequence(path, i);
        if (!n) return "文件名不是 UTF-8 编码，config.json 无法保存它，请先重命名文件";
        i += n;
    }
    std::error_code ec;
    const fs::file_status status = fs::status(fs_path(path), ec);
    if (status.type() == fs::file_type::not_found) return "文件不存在";
    if (ec) return "无法读取文件信息: " + ec.message();
    if (status.type() != fs::file_type::regular) return "不是普通文件";
    return std::nullopt;
}

ParseResult parse_options(int argc, char** argv) {
    static const option LONG_OPTIONS[] = {
        {"background", no_argument, nullptr, 'b'},
        {"streamer", no_argument, nullptr, 's'},
        {"selftest", no_argument, nullptr, 't'},
        {"help", no_argument, nullptr, 'h'},
        {nullptr, 0, nullptr, 0},
    };
    Options options;
    // getopt keeps its position in globals; 0 restarts it from scratch for every parse.
    optind = 0;
    opterr = 1;
    int c;
    // "+": stop at the first non-option, so a stray argument is reported, never skipped.
    while ((c = getopt_long(argc, argv, "+h", LONG_OPTIONS, nullptr)) != -1) {
        switch (c) {
            case 'b':
                options.background = true;
                break;
            case 's':
                options.streamer = true;
                break;
            case 't':
                options.selftest = true;
                break;
            case 'h':
                print_help();
                return Exit{0};
            default:  // getopt has said what was wrong with it
                std::fputs(USAGE, stderr);
                return Exit{2};
        }
    }
    if (optind < argc) {
        std::string stray;
        for (int i = optind; i < argc; ++i) {
            if (i > optind) stray += ' ';
            stray += argv[i];
        }
        return usage_error("unrecognized arguments: " + stray);
    }
    return options;
}

std::string options_text(const Options& o) {
    return std::string("{'background': ") + py_bool(o.background) +
           ", 'streamer': " + py_bool(o.streamer) + ", 'selftest': " + py_bool(o.selftest) + "}";
}

// ---- The tray application ----------------------------------------------------------------------

platform::RgbaImage build_icon_image() {
    platform::RgbaImage image{64, 64, std::vector<std::uint8_t>(64 * 64 * 4, 0)};
    Canvas canvas(image);
    canvas.rounded_rectangle(6, 14, 58, 46, 10, {70, 72, 78});  // body
    canvas.ellipse(18, 22, 46, 50, {22, 24, 28});               // lens ring, below the body
    canvas.ellipse(25, 29, 39, 43, {80, 180, 255});             // lens glass
    canvas.rectangle(28, 46, 36, 56, {70, 72, 78});             // stand, over the ring
    return image;
}

std::string status_text(bool partner_active, bool streaming, const utils::Json& video_path) {
    return std::string(partner_active ? "检测到直播伴侣运行" : "未检测到直播伴侣") + " | " +
           (streaming ? "虚拟摄像头推流中" : "虚拟摄像头已停止") +
           "\n视频: " + video_shown(video_path).value_or("（未选择视频）");
}

std::string video_item_text(const utils::Json& video_path) {
    const auto video = video_shown(video_path);
    if (!video) return "选择视频: 未选择视频";
    const auto cut = video->rfind(PATH_SEPARATOR);
    return "选择视频: " + (cut == std::string::npos ? *video : video->substr(cut + 1));
}

std::string start_item_text(bool streaming) {
    return streaming ? "停止虚拟摄像头" : "手动启动虚拟摄像头";
}

TrayApp::TrayApp(utils::Config config)
    : cfg(std::move(config)),
      watcher(
          cfg, [this](bool) { _refresh_menu(); },
          [this](const std::string& text) {
              if (icon) platform::show_notice(*icon, TRAY_TITLE, text);
          }) {}

TrayApp::~TrayApp() = default;

void TrayApp::run() {
    platform::TrayIconSpec spec;
    spec.id = TRAY_ID;
    spec.image = build_icon_image();
    spec.title = TRAY_TITLE;
    spec.items = _build_menu();
    spec.on_terminate = [this] { _on_terminate(); };
    spec.on_desktop_gone = [this](platform::DesktopLoss loss) { _on_desktop_gone(loss); };
    spec.on_no_host = [] {
        spdlog::error("未找到系统托盘（StatusNotifierWatcher），托盘图标可能无法显示");
    };
    try {
        icon = platform::create_tray(std::move(spec));
    } catch (const std::exception& e) {
        throw std::runtime_error(std::string("无法创建托盘图标: ") + e.what());
    }

    offer_camera_mode(cfg.snapshot());
    std::thread monitoring([this] {
        try {
            watcher.run();
        } catch (const std::exception& e) {
            spdlog::error("监控线程异常结束: {}", e.what());
        }
    });
    spdlog::info("程序已启动，常驻后台运行");
    platform::run_tray_loop(*icon);
    monitoring.join();
    icon.reset();
}

std::vector<platform::TrayItem> TrayApp::_build_menu() {
    using Kind = platform::TrayItem::Kind;
    using Text = std::optional<std::string>;
    const auto fixed = [](std::string text) {
        return [text = std::move(text)]() -> Text { return text; };
    };
    // Texts and check marks are asked at every refresh; see Shown.
    const auto failures = std::make_shared<Failures>();
    const auto action = [this](void (TrayApp::*method)()) {
        return [this, method] { _guarded(method); };
    };
    std::vector<platform::TrayItem> items;
    items.push_back(
        {Kind::normal, shown<Text>([this] { return _status_text(); }, failures), {}, {}});
    items.push_back({Kind::separator, {}, {}, {}});
    items.push_back(
        {Kind::normal,
         shown<Text>([this] { return video_item_text(cfg.get("video_path")); }, failures),
         {},
         action(&TrayApp::_select_video)});
    items.push_back({Kind::normal,
                     shown<Text>([this] { return start_item_text(watcher.streaming()); }, failures),
                     {},
                     action(&TrayApp::_toggle_start)});
    items.push_back({Kind::separator, {}, {}, {}});
    items.push_back({Kind::check, fixed("开机自动运行"),
                     shown<bool>([] { return utils::auto_start_enabled(); }, failures),
                     action(&TrayApp::_toggle_auto_start)});
    items.push_back({Kind::normal, fixed("打开日志目录"), {}, action(&TrayApp::_open_log_dir)});
    items.push_back({Kind::separator, {}, {}, {}});
    // Quit is taken even while another action runs (a dialog, a stop), and ends the program.
    items.push_back({Kind::normal, fixed("退出"), {}, [this] { _quit(); }, true});
    return items;
}

std::string TrayApp::_status_text() const {
    return status_text(watcher.partner_active(), watcher.streaming(), cfg.get("video_path"));
}

void TrayApp::_refresh_menu() {
    if (icon) platform::refresh_tray(*icon);
}

void TrayApp::_guarded(void (TrayApp::*action)()) {
    in_action = true;
    shielded([&] { (this->*action)(); });
    in_action = false;
    if (quit_pending) _end();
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
        spdlog::warn("未采用所选视频 {}: {}，视频仍为 {}", printable(*chosen), *refusal,
                     video_shown(cfg.get("video_path")).value_or("（未选择视频）"));
        return;
    }
    // Saved before it is taken in: a save that fails leaves the menu on what config.json holds.
    utils::Config next = cfg.snapshot();
    utils::set(next, "video_path", *chosen);
    utils::save_config(next);
    cfg.set("video_path", *chosen);
    spdlog::info("已选择视频: {}", *chosen);
    offer_camera_mode(next);
    if (watcher.streaming()) watcher.restart_streamer();
    _refresh_menu();
}

void TrayApp::_toggle_start() {
    if (watcher.streaming()) {
        watcher.stop_streamer();
    } else {
        watcher.start_streamer();
    }
    _refresh_menu();
}

void TrayApp::_toggle_auto_start() {
    const bool enable = !utils::auto_start_enabled();
    utils::set_auto_start(enable);
    utils::Config next = cfg.snapshot();
    utils::set(next, "start_with_windows", enable);
    utils::save_config(next);
    cfg.set("start_with_windows", enable);
    spdlog::info("开机自启已{}", enable ? "开启" : "关闭");
    _refresh_menu();
}

void TrayApp::_open_log_dir() {
    try {
        fs::create_directories(fs_path(utils::LOG_DIR));
        platform::open_folder(utils::LOG_DIR);
    } catch (const std::exception& e) {
        spdlog::error("打开日志目录失败: {}", e.what());
    }
}

void TrayApp::_quit() {
    shielded([this] {
        spdlog::info("用户退出程序");
        platform::hide_tray(*icon);
        // Nested in a running action: that one is ended (a dialog closes) and the program ends
        // once it has returned, since the watcher may be inside it.
        platform::cancel_file_dialog();
    });
    if (in_action) {
        // A restart under way (a new video) starts no new streamer once the loop is told to end.
        shielded([this] { watcher.stop(); });
        quit_pending = true;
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
        platform::hide_tray(*icon);
        // A dialog left open would hold the loop until someone closed it.
        platform::cancel_file_dialog();
    });
    _end();
}

// Each half on its own, so that the loop ends whatever the other one did.
void TrayApp::_end() {
    shielded([this] { watcher.stop(); });
    shielded([this] { platform::end_tray_loop(*icon); });
}

// ---- Self-test --------------------------------------------------------------------------------

int _selftest() {
    fs::create_directories(fs_path(utils::LOG_DIR));
    append_progress(std::string("start built=True stderr=") +
                    (platform::has_stderr() ? "present" : "none"));

    struct Component {
        std::string name;
        std::function<void()> bring_up;
    };
    const Component components[] = {
        {std::string("libavcodec ") + streamer::COMMON_CODECS,
         [] { streamer_unit().probe_video_input(); }},
        {"libavutil", [] { streamer_unit().probe_frames(); }},
        {"vcam", [] { streamer_unit().camera_installed(std::nullopt, std::nullopt); }},
        {"procs",
         [] {
             int seen = 0;
             platform::find_process([&seen](const platform::ProcessInfo& process) {
                 seen += !process.name.empty();
                 return false;
             });
             if (seen == 0) throw std::runtime_error("no process could be read");
         }},
        {"tray", platform::probe_tray},
        {"dialog", platform::probe_dialog},
    };
    for (const Component& component : components) {
        try {
            component.bring_up();
        } catch (const std::exception& e) {
            // Logging stays off in this mode; the progress file names the last component up.
            std::fprintf(stderr, "Framewarden: 诊断失败: %s: %s\n", component.name.c_str(),
                         e.what());
            return 1;
        }
        append_progress(std::string("import ") + component.name + " ok");
    }
    append_progress("done");
    return 0;
}

int main(int argc, char** argv) {
    const ParseResult parsed = parse_options(argc, argv);
    if (const auto* exit = std::get_if<Exit>(&parsed)) return exit->status;
    const Options& options = std::get<Options>(parsed);

    try {
        if (options.selftest) return _selftest();
        utils::setup_logging("INFO");
        if (options.streamer) {
            // What the settings alone tell is found before the decoding libraries are loaded.
            const utils::Config cfg = utils::load_config();
            if (const std::optional<int> early = streamer::check_settings(cfg)) return *early;
            return streamer_unit().main(cfg);
        }
        return run_default_mode(options);
    } catch (const std::exception& e) {
        // Nothing below handled it: say so wherever it can still be seen.
        if (spdlog::default_logger_raw()) spdlog::error("程序异常退出: {}", e.what());
        std::fprintf(stderr, "Framewarden: %s\n", e.what());
        return 1;
    }
}

}  // namespace app
