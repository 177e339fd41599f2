#include "streamer.h"

#include <spdlog/spdlog.h>

#include <opencv2/core.hpp>
#include <opencv2/imgproc.hpp>
#include <opencv2/videoio.hpp>

#include <charconv>
#include <climits>
#include <cmath>
#include <filesystem>

#include "platform/system.h"
#include "platform/vcam.h"

namespace streamer {

namespace {

#ifdef _WIN32
constexpr const char* NOT_INSTALLED_MESSAGE =
    "虚拟摄像头驱动未安装，请先运行依赖安装程序安装 UnityCapture 或 OBS 虚拟摄像头";
#else
constexpr const char* NOT_INSTALLED_MESSAGE =
    "虚拟摄像头驱动 v4l2loopback 未安装或未加载，请先运行依赖安装: apt-get install "
    "v4l2loopback-dkms，再加载: modprobe v4l2loopback exclusive_caps=1 card_label=Framewarden";
#endif

const utils::Json NONE;

const utils::Json& setting(const utils::Config& cfg, std::string_view key) {
    const utils::Json* v = utils::find(cfg, key);
    return v ? *v : NONE;
}

std::string_view trimmed(std::string_view s) {
    constexpr std::string_view SPACE = " \t\n\r\f\v";
    const auto first = s.find_first_not_of(SPACE);
    if (first == std::string_view::npos) return {};
    return s.substr(first, s.find_last_not_of(SPACE) - first + 1);
}

// A number written in a text, as int() and float() read one: surrounding blanks, a sign.
template <typename T>
std::optional<T> parse_number(std::string_view text) {
    text = trimmed(text);
    if (text.size() > 1 && text[0] == '+' && text[1] != '-' && text[1] != '+')
        text.remove_prefix(1);
    T value{};
    const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
    if (ec != std::errc() || end != text.data() + text.size() || text.empty()) return std::nullopt;
    return value;
}

// An integer setting: a number with its fraction dropped, true as 1, or a text holding an integer.
int integer_setting(std::string_view key, const utils::Json& v) {
    std::optional<double> number;
    if (const auto* b = v.get_if<bool>())
        number = *b ? 1 : 0;
    else if (const auto* i = v.get_if<std::int64_t>())
        number = static_cast<double>(*i);
    else if (const auto* u = v.get_if<std::uint64_t>())
        number = static_cast<double>(*u);
    else if (const auto* d = v.get_if<double>())
        number = std::trunc(*d);
    else if (const auto* s = v.get_if<std::string>()) {
        if (const auto parsed = parse_number<std::int64_t>(*s))
            number = static_cast<double>(*parsed);
    }
    if (!number || !std::isfinite(*number) || *number < INT_MIN || *number > INT_MAX)
        throw InvalidSetting(std::string(key), v);
    return static_cast<int>(*number);
}

// A frame-rate setting: any finite number, true as 1, or a text holding one.
double rate_setting(std::string_view key, const utils::Json& v) {
    std::optional<double> number;
    if (const auto* b = v.get_if<bool>())
        number = *b ? 1 : 0;
    else if (const auto* i = v.get_if<std::int64_t>())
        number = static_cast<double>(*i);
    else if (const auto* u = v.get_if<std::uint64_t>())
        number = static_cast<double>(*u);
    else if (const auto* d = v.get_if<double>())
        number = *d;
    else if (const auto* s = v.get_if<std::string>())
        number = parse_number<double>(*s);
    // NaN or an infinite rate would reach the camera as nonsense: the setting is what is wrong.
    if (!number || !std::isfinite(*number)) throw InvalidSetting(std::string(key), v);
    return *number;
}

std::string text_setting(std::string_view key, const utils::Json& v) {
    if (utils::is_unset(v)) return {};
    if (const auto* s = v.get_if<std::string>()) return *s;
    throw InvalidSetting(std::string(key), v);
}

// The file's JSON text on one line: "[1, 2]", {"a": 1}.
std::string one_line_json(const utils::Json& v) {
    const std::string text = utils::to_json(v);
    std::string out;
    out.reserve(text.size());
    for (size_t i = 0; i < text.size(); ++i) {
        // Raw line breaks are only ever layout; those inside texts are escaped.
        if (text[i] == '\r' && i + 1 < text.size() && text[i + 1] == '\n') {
            i += 2;
            while (i < text.size() && text[i] == ' ') ++i;
            --i;
            if (!out.empty() && out.back() == ',') out += ' ';
            continue;
        }
        out += text[i];
    }
    return out;
}

bool is_regular_file(const std::string& path) {
    std::error_code ec;
    return std::filesystem::is_regular_file(
        std::filesystem::path(std::u8string(path.begin(), path.end())), ec);
}

// The frame loop (step 13 and 14): returns the result code; the camera is closed on every path.
int push_frames(cv::VideoCapture& video, const std::string& path, platform::CameraPtr camera,
                const OutputFormat& out, bool loop) {
    double last_stop_check = 0;
    cv::Mat frame, scaled;
    bool any_frame = false, just_rewound = false;
    try {
        for (;;) {
            if (platform::interrupted()) {
                spdlog::info("被手动中断");
                break;
            }
            const double now = utils::now();
            if (now - last_stop_check > 0.5) {
                if (utils::stop_requested()) {
                    spdlog::info("收到停止信号，正在退出");
                    break;
                }
                last_stop_check = now;
                utils::touch_heartbeat();
            }
            if (!video.read(frame) || frame.empty()) {
                if (loop) {
                    // A video of one frame (a still image) cannot seek back to it: opened anew.
                    if (just_rewound && any_frame) {
                        video.open(path);
                        just_rewound = false;
                    } else {
                        video.set(cv::CAP_PROP_POS_FRAMES, 0);
                        just_rewound = true;
                    }
                    continue;
                }
                spdlog::info("视频播放完毕且未开启循环，退出");
                break;
            }
            any_frame = true;
            just_rewound = false;
            const cv::Mat* ready = &frame;
            if (frame.cols != out.width || frame.rows != out.height) {
                cv::resize(frame, scaled, cv::Size(out.width, out.height), 0, 0, cv::INTER_AREA);
                ready = &scaled;
            }
            if (ready->type() != CV_8UC3)
                throw std::runtime_error("decoder gave a frame that is not 8-bit BGR");
            // Read and scaled before the wait, the frame goes out on its due time.
            platform::wait_next_frame(*camera);
            platform::send_frame(*camera, {ready->data, ready->cols, ready->rows, ready->step[0]});
        }
        platform::close_camera(std::move(camera));
    } catch (const std::exception& e) {
        // Ctrl+C also ends a blocked write, and the console's other programs (a reader) with it.
        if (platform::interrupted()) {
            spdlog::info("被手动中断");
            return OK;
        }
        spdlog::error("推流过程中出错: {}", e.what());
        return CAMERA_FAILED;
    }
    return OK;
}

int stream(const utils::Config& cfg) {
    const std::string path = text_setting("video_path", setting(cfg, "video_path"));
    if (!is_regular_file(path)) {
        spdlog::error("视频文件不存在: {}", path);
        return VIDEO_FAILED;
    }
    cv::VideoCapture video(path);
    if (!video.isOpened()) {
        spdlog::error("无法打开视频文件: {}", path);
        return VIDEO_FAILED;
    }
    const double source_fps = video.get(cv::CAP_PROP_FPS);
    const int source_width = static_cast<int>(video.get(cv::CAP_PROP_FRAME_WIDTH));
    const int source_height = static_cast<int>(video.get(cv::CAP_PROP_FRAME_HEIGHT));
    if (source_width <= 0 || source_height <= 0) {
        spdlog::error("无法读取视频尺寸: {}", path);
        return VIDEO_FAILED;
    }

    const OutputFormat out = _output_format(cfg, source_width, source_height, source_fps);
    const std::optional<std::string> backend = _pick_backend(cfg);
    const std::string device_name = text_setting("device", setting(cfg, "device"));
    const std::optional<std::string> device =
        device_name.empty() ? std::nullopt : std::optional(device_name);
    spdlog::info("视频 {} ({}x{} @{:.2f}fps) -> 虚拟摄像头 ({}x{} @{:.1f}fps)", path, source_width,
                 source_height, source_fps, out.width, out.height, out.fps);

    if (!platform::camera_installed(backend, device)) {
        spdlog::error(NOT_INSTALLED_MESSAGE);
        return NOT_INSTALLED;
    }
    platform::CameraPtr camera;
    try {
        camera = platform::open_camera(out.width, out.height, out.fps, platform::PixelFormat::BGR,
                                       backend, device);
    } catch (const std::exception& e) {
        if (platform::interrupted()) {  // Ctrl+C while waiting for a FIFO's reader
            spdlog::info("被手动中断");
            return OK;
        }
        spdlog::error("无法打开虚拟摄像头（请确认已安装 UnityCapture 或 OBS 虚拟摄像头驱动）: {}",
                      e.what());
        return CAMERA_FAILED;
    }
    spdlog::info("虚拟摄像头已启动: {}", platform::camera_device(*camera));

    const int result = push_frames(video, path, std::move(camera), out, utils::flag_on(cfg, "loop"));
    video.release();
    return result;
}

}  // namespace

InvalidSetting::InvalidSetting(std::string k, utils::Json v)
    : std::runtime_error("invalid value for " + k), key(std::move(k)), value(std::move(v)) {}

std::optional<std::string> _pick_backend(const utils::Config& cfg) {
    const utils::Json& v = setting(cfg, "backend");
    std::string name = "auto";
    if (!utils::is_unset(v)) {
        const auto* text = v.get_if<std::string>();
        if (!text) throw InvalidSetting("backend", v);
        name = platform::utf8_lower(*text);
    }
    if (name == "unitycapture" || name == "obs") return name;
    return std::nullopt;
}

OutputFormat _output_format(const utils::Config& cfg, int source_width, int source_height,
                            double source_fps) {
    const utils::Json& width = setting(cfg, "output_width");
    const utils::Json& height = setting(cfg, "output_height");
    const utils::Json& fps = setting(cfg, "fps");
    // A rate the video does not report (0, or a broken property) means the usual 30.
    const double fallback_fps = std::isfinite(source_fps) && source_fps > 0 ? source_fps : 30.0;
    OutputFormat out{
        utils::is_unset(width) ? source_width : integer_setting("output_width", width),
        utils::is_unset(height) ? source_height : integer_setting("output_height", height),
        utils::is_unset(fps) ? fallback_fps : rate_setting("fps", fps),
    };
    if (out.fps <= 0) out.fps = fallback_fps;
    return out;
}

int main() {
    platform::catch_interrupt();
    utils::setup_logging("INFO");
    utils::clear_stop_flag();
    const utils::Config cfg = utils::load_config();
    try {
        return stream(cfg);
    } catch (const InvalidSetting& e) {
        spdlog::error("配置项 {} 的值无效: {}", e.key, one_line_json(e.value));
        return CAMERA_FAILED;
    }
}

}  // namespace streamer
