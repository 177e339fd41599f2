// The virtual camera on Linux: a v4l2loopback output device, or a YUV4MPEG2 stream into a FIFO
// or a .y4m file.
#include <fcntl.h>
#include <linux/videodev2.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <sys/uio.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cmath>
#include <cstring>
#include <exception>
#include <filesystem>
#include <fstream>
#include <stdexcept>
#include <system_error>
#include <utility>

#include "base/text.h"
#include "platform/common/vcam_pixels.h"
#include "platform/interrupt.h"
#include "platform/linux/posix.h"
#include "platform/linux/vcam_linux.h"
#include "platform/vcam.h"

namespace fs = std::filesystem;

namespace platform {

namespace vcam_linux {

namespace {

// Case-insensitive, so "clip.Y4M" matches; names shorter than four characters never match.
bool ends_with_y4m(const std::string& s) {
    return s.size() >= 4 && base::ascii_lower(s.substr(s.size() - 4)) == ".y4m";
}

// "video" followed by digits only: the nodes of V4L2 video devices.
bool is_video_node_name(const std::string& name) {
    // "video" alone and "videoX" fail; "video0" and "video12" pass.
    if (name.size() <= 5 || name.compare(0, 5, "video") != 0) return false;
    return std::all_of(name.begin() + 5, name.end(), [](char c) { return c >= '0' && c <= '9'; });
}

// A missing or unreadable file yields an empty string, because getline on a failed stream leaves
// the line empty.
std::string read_first_line(const fs::path& path) {
    std::ifstream in(path);
    std::string line;
    std::getline(in, line);
    return line;
}

}  // namespace

// Worked cases: 30 gives 30/1; 29.97 gives 30000/1001; 0.5 goes to the continued fraction and
// comes out as 1/2.
FrameRate frame_rate_ratio(double fps) {
    if (!(fps > 0) || !std::isfinite(fps) || fps > 1e9)
        throw std::invalid_argument("frame rate out of range");
    const double whole = std::round(fps);
    // whole >= 1 keeps rates below 0.5 (rounded to 0) out of this branch.
    if (whole >= 1 && std::abs(fps - whole) < 1e-6) return {static_cast<std::int64_t>(whole), 1};
    // The NTSC family: 23.976, 29.97 and 59.94 stand for 24000/1001, 30000/1001, 60000/1001.
    const double ntsc = std::round(fps * 1.001);
    // 29.97 * 1.001 = 29.99997, rounding to 30 within 3e-5, so the result is 30000/1001.
    if (ntsc >= 1 && std::abs(fps * 1.001 - ntsc) < 1e-3)
        return {static_cast<std::int64_t>(ntsc) * 1000, 1001};

    // Otherwise the best approximation with a denominator up to a million, by continued fractions.
    constexpr std::int64_t MAX_DEN = 1'000'000;
    // h1/k1 is the latest convergent, seeded with the usual 0/1 and 1/0 pairs.
    std::int64_t h0 = 0, h1 = 1, k0 = 1, k1 = 0;
    double x = fps;
    for (int i = 0; i < 64; ++i) {
        const auto a = static_cast<std::int64_t>(std::floor(x));
        const std::int64_t h2 = a * h1 + h0, k2 = a * k1 + k0;
        // Stops before a denominator over a million, keeping the previous convergent.
        if (k2 > MAX_DEN) break;
        h0 = h1, h1 = h2, k0 = k1, k1 = k2;
        // A relative tolerance, so very large and very small rates are judged alike.
        if (std::abs(fps - static_cast<double>(h1) / static_cast<double>(k1)) <= 1e-9 * fps) break;
        const double frac = x - std::floor(x);
        if (frac < 1e-12) break;
        x = 1 / frac;
    }
    // A rate such as 1e-7 breaks at k2 = 10,000,000 with h1 still 0, and ends up here.
    if (h1 <= 0 || k1 <= 0) throw std::invalid_argument("frame rate out of range");
    return {h1, k1};
}

// For 640x480 at 30000/1001: "YUV4MPEG2 W640 H480 F30000:1001 Ip A1:1 C420jpeg", meaning
// progressive frames, square pixels and 4:2:0 chroma.
std::string y4m_header(int width, int height, FrameRate rate) {
    return "YUV4MPEG2 W" + std::to_string(width) + " H" + std::to_string(height) + " F" +
           std::to_string(rate.num) + ":" + std::to_string(rate.den) + " Ip A1:1 C420jpeg\n";
}

// A name ending in .y4m counts even before it exists; any other path must already exist as a FIFO.
bool is_y4m_target(const std::string& device) {
    if (ends_with_y4m(device)) return true;
    struct stat st {};
    return ::stat(device.c_str(), &st) == 0 && S_ISFIFO(st.st_mode);
}

std::vector<LoopbackDevice> loopback_devices(const SystemRoots& roots) {
    std::vector<LoopbackDevice> found;
    std::error_code ec;
    // Any iteration error ends the walk quietly, so a missing dev directory gives an empty list.
    for (fs::directory_iterator it(roots.dev, ec), end; !ec && it != end; it.increment(ec)) {
        const std::string name = it->path().filename().string();
        if (!is_video_node_name(name)) continue;
        // v4l2loopback's devices sit under the virtual devices; real cameras under their bus.
        const fs::path sys_dir = fs::path(roots.sys) / "devices/virtual/video4linux" / name;
        std::error_code exists_ec;
        // Errors are discarded here: an unreadable sysfs entry counts as not a loopback device.
        if (!fs::is_directory(sys_dir, exists_ec)) continue;
        // The card label is the first line of the sysfs name file, or empty when it cannot be
        // read.
        found.push_back({it->path().string(), read_first_line(sys_dir / "name")});
    }
    std::sort(found.begin(), found.end(), [](const LoopbackDevice& a, const LoopbackDevice& b) {
        const std::string na = fs::path(a.path).filename().string();
        const std::string nb = fs::path(b.path).filename().string();
        // strverscmp compares digit runs as numbers, so video2 sorts before video10.
        return ::strverscmp(na.c_str(), nb.c_str()) < 0;
    });
    return found;
}

std::vector<std::string> candidate_devices(const SystemRoots& roots,
                                           const std::optional<std::string>& device) {
    // An absolute path is used alone, unchecked against the list. Any other value is a card label
    // matched exactly, and with no value every loopback device is a candidate.
    if (device && device->starts_with("/")) return {*device};
    std::vector<std::string> paths;
    for (const LoopbackDevice& d : loopback_devices(roots))
        if (!device || d.card == *device) paths.push_back(d.path);
    return paths;
}

// Either the loaded module in sysfs or any loopback node is enough.
bool v4l2loopback_present(const SystemRoots& roots) {
    std::error_code ec;
    return fs::is_directory(fs::path(roots.sys) / "module/v4l2loopback", ec) ||
           !loopback_devices(roots).empty();
}

namespace {

std::string fourcc_text(std::uint32_t f) {
    std::string s;
    // Low byte first, the way V4L2 packs a fourcc, so V4L2_PIX_FMT_YUYV reads "YUYV".
    for (int i = 0; i < 4; ++i) s += static_cast<char>((f >> (8 * i)) & 0xff);
    return s;
}

std::string format_text(std::uint32_t width, std::uint32_t height, std::uint32_t fourcc) {
    return std::to_string(width) + "x" + std::to_string(height) + " " + fourcc_text(fourcc);
}

}  // namespace

FrameLayout yuyv_layout(const std::string& device, int width, int height, const PixFormat& set,
                        const PixFormat& held, bool held_before) {
    const auto w = static_cast<std::uint32_t>(width), h = static_cast<std::uint32_t>(height);
    // For example "640x480 YUYV", used in every message below.
    const std::string asked = format_text(w, h, V4L2_PIX_FMT_YUYV);
    // v4l2loopback does not refuse a format: it answers with the one it keeps (clamped to its
    // limits, or the one fixed by a reader), which the producer must compare itself.
    for (const PixFormat* answer : {&set, &held}) {
        // set is checked before held, and the first mismatch throws.
        if (answer->width == w && answer->height == h && answer->pixelformat == V4L2_PIX_FMT_YUYV)
            continue;
        const std::string refusal = device + ": asked for " + asked + ", the device offers " +
                                    format_text(answer->width, answer->height, answer->pixelformat);
        // The sysfs format attribute was already set before this open, so the mismatch comes from
        // another opener.
        if (held_before)
            throw CameraFormatHeld(refusal + " (a program that has it open holds that format)");
        throw std::runtime_error(refusal);
    }
    // YUYV takes two bytes per pixel: a width of 640 needs lines of 1280 bytes.
    const std::size_t line = static_cast<std::size_t>(w) * 2;
    if (held.bytesperline < line)
        throw std::runtime_error(device + ": the device lays out lines of " +
                                 std::to_string(held.bytesperline) + " bytes for " + asked +
                                 ", which needs " + std::to_string(line));
    // 1280-byte lines times 480 rows need a 614400-byte image.
    const std::size_t frame = static_cast<std::size_t>(held.bytesperline) * h;
    if (held.sizeimage < frame)
        throw std::runtime_error(device + ": the device takes frames of " +
                                 std::to_string(held.sizeimage) + " bytes for " + asked +
                                 ", which needs " + std::to_string(frame));
    // Each write() fills one buffer; what goes past it is cut off.
    if (set.sizeimage < held.sizeimage)
        throw std::runtime_error(device + ": the device keeps " + std::to_string(set.sizeimage) +
                                 " bytes per frame for frames of " +
                                 std::to_string(held.sizeimage) + " bytes");
    // The held geometry is returned, since that is what readers receive.
    return {held.bytesperline, held.sizeimage};
}

bool format_fixed(const SystemRoots& roots, const std::string& path) {
    const fs::path attr =
        fs::path(roots.sys) / "class/video4linux" / fs::path(path).filename() / "format";
    // A missing attribute reads as empty and counts as not fixed.
    return !read_first_line(attr).empty();
}

// ---- Packing ---------------------------------------------------------------------------------

FramePacker::FramePacker(int width, int height)
    : _width(width), _height(height), _box{0, 0, width, height} {
    // _box starts as the whole frame, so frames fill the picture until place is called.
    if (width <= 0 || height <= 0) throw std::invalid_argument("frame size must be positive");
}

void FramePacker::place(const PictureBox& box) {
    // If check_box throws, the previous box is kept.
    pixels::check_box(box, _width, _height);
    _box = box;
}

bool FramePacker::whole() const {
    // send_frame takes the direct Y4M path only while this holds.
    return _box == PictureBox{0, 0, _width, _height};
}

void FramePacker::check_size(const FrameView& frame) const {
    // Frames are measured against the box, not the full frame; a placed box shrinks the frames it
    // accepts.
    if (frame.width != _box.width || frame.height != _box.height)
        throw std::invalid_argument("frame is " + std::to_string(frame.width) + "x" +
                                    std::to_string(frame.height) + ", camera takes " +
                                    std::to_string(_box.width) + "x" + std::to_string(_box.height));
}

std::span<const std::uint8_t> FramePacker::to_i420(const FrameView& frame) {
    check_size(frame);
    // Black once for the box; later frames rewrite the box only.
    if (_i420.empty() || _i420_box != _box) {
        _i420.resize(pixels::i420_size(_width, _height));
        pixels::fill_black({pixels::Layout::i420, _i420.data(), _width, _height});
        _i420_box = _box;
    }
    // The span points into the packer's own buffer and is valid until the next call changes it.
    pixels::pack_into({pixels::Layout::i420, _i420.data(), _width, _height}, frame, _box);
    return _i420;
}

std::span<const std::uint8_t> FramePacker::to_yuyv(const FrameView& frame,
                                                   const FrameLayout& layout) {
    // YUYV stores pixels in pairs that share chroma, so an odd width cannot be laid out.
    if (_width % 2 != 0) throw std::invalid_argument("YUYV needs an even width");
    const std::size_t line = static_cast<std::size_t>(_width) * 2;
    // The last line needs no padding: 640x480 with 1280-byte lines needs 1280*479+1280 = 614400
    // bytes.
    if (layout.bytes_per_line < line ||
        layout.frame_size < layout.bytes_per_line * static_cast<std::size_t>(_height - 1) + line)
        throw std::invalid_argument("a YUYV frame of " + std::to_string(_width) + "x" +
                                    std::to_string(_height) + " does not fit lines of " +
                                    std::to_string(layout.bytes_per_line) + " in " +
                                    std::to_string(layout.frame_size) + " bytes");
    check_size(frame);
    // Zeroed once per layout and black once for the box: later frames rewrite the box only, so
    // the padding stays zero and the bars black.
    if (layout != _yuyv_layout || _yuyv_box != _box) {
        // Zeros cover the whole frame, including the padding past each line's pixels.
        _yuyv.assign(layout.frame_size, 0);
        _yuyv_layout = layout;
        _yuyv_box = _box;
        pixels::fill_black(
            {pixels::Layout::yuyv, _yuyv.data(), _width, _height, layout.bytes_per_line});
    }
    pixels::pack_into({pixels::Layout::yuyv, _yuyv.data(), _width, _height, layout.bytes_per_line},
                      frame, _box);
    return _yuyv;
}

}  // namespace vcam_linux

// ---- The camera ------------------------------------------------------------------------------

using vcam_linux::FrameLayout;
using vcam_linux::FramePacker;

namespace {

using posix::Fd;
using posix::retry_after_eintr;
using posix::throw_errno;

// O_CLOEXEC is added to every open. The loop repeats only after an interruption; any other failure
// throws, naming the path.
int open_retrying(const std::string& path, int flags, mode_t mode = 0) {
    for (;;) {
        const int fd = ::open(path.c_str(), flags | O_CLOEXEC, mode);
        if (fd >= 0) return fd;
        if (!retry_after_eintr()) throw_errno(path);
    }
}

// Returns ioctl's last result, with errno left for the caller to read.
int xioctl(int fd, unsigned long request, void* arg) {
    int r;
    do r = ::ioctl(fd, request, arg);
    while (r < 0 && retry_after_eintr());
    return r;
}

void ioctl_or_throw(int fd, unsigned long request, void* arg, const std::string& what) {
    if (xioctl(fd, request, arg) < 0) throw_errno(what);
}

// Driver name fields need not end in a NUL; strnlen stops at the field's size.
std::string field_text(const std::uint8_t* field, size_t size) {
    return std::string(reinterpret_cast<const char*>(field),
                       strnlen(reinterpret_cast<const char*>(field), size));
}

}  // namespace

// One open target. kind chooses the write path in send_frame, layout is filled only for v4l2, and
// streaming tells shut_down whether a STREAMOFF is due.
struct Camera {
    enum class Kind { v4l2, y4m };

    Kind kind;
    std::string device;
    Fd fd;
    FramePacker packer;
    FrameLayout layout{0, 0};  // of the device's frames (v4l2 only)
    bool streaming = false;    // STREAMON done, STREAMOFF owed

    Camera(Kind k, std::string dev, Fd f, int width, int height)
        : kind(k), device(std::move(dev)), fd(std::move(f)), packer(width, height) {}

    // STREAMOFF and close; returns the first failure's errno and what failed, or 0.
    std::pair<int, std::string> shut_down() {
        // Only the first failure is kept: a close error is reported only when STREAMOFF succeeded.
        std::pair<int, std::string> failure{0, {}};
        if (streaming) {
            int type = V4L2_BUF_TYPE_VIDEO_OUTPUT;
            if (xioctl(fd.get(), VIDIOC_STREAMOFF, &type) < 0)
                failure = {errno, "VIDIOC_STREAMOFF"};
            // Cleared even after a failed STREAMOFF, so a second shut_down does not try again.
            streaming = false;
        }
        if (const int err = fd.close(); err != 0 && failure.first == 0) failure = {err, "close"};
        return failure;
    }
};

namespace {

vcam_linux::PixFormat pix_format(const v4l2_pix_format& pix) {
    return {pix.width, pix.height, pix.pixelformat, pix.bytesperline, pix.sizeimage};
}

bool output_capable(int fd) {
    v4l2_capability cap{};
    if (xioctl(fd, VIDIOC_QUERYCAP, &cap) < 0) return false;
    // With V4L2_CAP_DEVICE_CAPS set, device_caps describes the opened node rather than the whole
    // device.
    const std::uint32_t caps =
        (cap.capabilities & V4L2_CAP_DEVICE_CAPS) ? cap.device_caps : cap.capabilities;
    return (caps & V4L2_CAP_VIDEO_OUTPUT) != 0;
}

// A producer that only ever called write() (0.12.5-0.12.7) leaves the device announcing no
// output; a full format-and-stream cycle by a new opener gives it back.
void reset_output_caps(int fd) {
    // The format read back is set again unchanged; any failing step ends the attempt quietly.
    v4l2_format fmt{};
    fmt.type = V4L2_BUF_TYPE_VIDEO_OUTPUT;
    if (xioctl(fd, VIDIOC_G_FMT, &fmt) < 0) return;
    if (xioctl(fd, VIDIOC_S_FMT, &fmt) < 0) return;
    int type = V4L2_BUF_TYPE_VIDEO_OUTPUT;
    if (xioctl(fd, VIDIOC_STREAMON, &type) < 0) return;
    xioctl(fd, VIDIOC_STREAMOFF, &type);
}

CameraPtr open_v4l2(const std::string& path, int width, int height, double fps) {
    // Order: check the driver, make sure output is offered, set the rate, set and compare the
    // format, then STREAMON. Any throw on the way releases the descriptor through Fd.
    Fd fd(open_retrying(path, O_RDWR));
    v4l2_capability cap{};
    ioctl_or_throw(fd.get(), VIDIOC_QUERYCAP, &cap, path + ": VIDIOC_QUERYCAP");
    const std::string driver = field_text(cap.driver, sizeof cap.driver);
    if (driver != "v4l2 loopback")
        throw std::runtime_error(path + ": not a v4l2loopback device (driver \"" + driver + "\")");
    if (!output_capable(fd.get())) {
        reset_output_caps(fd.get());
        // The capabilities are read again through a fresh open after the reset cycle.
        fd = Fd(open_retrying(path, O_RDWR));
        if (!output_capable(fd.get()))
            throw std::runtime_error(path +
                                     ": device accepts no output (another program feeds it)");
    }

    v4l2_format fmt{};
    fmt.type = V4L2_BUF_TYPE_VIDEO_OUTPUT;
    ioctl_or_throw(fd.get(), VIDIOC_G_FMT, &fmt, path + ": VIDIOC_G_FMT");

    // For 29.97 fps the ratio is 30000/1001, so timeperframe becomes 1001/30000 s, the inverse of
    // the rate.
    const vcam_linux::FrameRate rate = vcam_linux::frame_rate_ratio(fps);
    v4l2_streamparm parm{};
    parm.type = V4L2_BUF_TYPE_VIDEO_OUTPUT;
    parm.parm.output.timeperframe.numerator = static_cast<std::uint32_t>(rate.den);
    parm.parm.output.timeperframe.denominator = static_cast<std::uint32_t>(rate.num);
    ioctl_or_throw(fd.get(), VIDIOC_S_PARM, &parm, path + ": VIDIOC_S_PARM");

    // Read before S_FMT, so it shows whether a format was fixed before this producer set one.
    const bool held_before = vcam_linux::format_fixed({}, path);
    const std::uint32_t w = static_cast<std::uint32_t>(width),
                        h = static_cast<std::uint32_t>(height);
    fmt.fmt.pix.width = w;
    fmt.fmt.pix.height = h;
    fmt.fmt.pix.pixelformat = V4L2_PIX_FMT_YUYV;
    fmt.fmt.pix.field = V4L2_FIELD_NONE;
    // The request assumes packed lines, 1280 and 614400 for 640x480; the driver may answer with
    // other sizes.
    fmt.fmt.pix.bytesperline = w * 2;
    fmt.fmt.pix.sizeimage = w * h * 2;
    fmt.fmt.pix.colorspace = V4L2_COLORSPACE_SRGB;
    ioctl_or_throw(fd.get(), VIDIOC_S_FMT, &fmt, path + ": VIDIOC_S_FMT");
    const vcam_linux::PixFormat set = pix_format(fmt.fmt.pix);
    // S_FMT's answer carries the buffer's size (v4l2loopback rounds it up to whole pages);
    // the format readers get, and so the frame to write, is what the device holds after it.
    v4l2_format held{};
    held.type = V4L2_BUF_TYPE_VIDEO_OUTPUT;
    ioctl_or_throw(fd.get(), VIDIOC_G_FMT, &held, path + ": VIDIOC_G_FMT");
    const FrameLayout layout =
        vcam_linux::yuyv_layout(path, width, height, set, pix_format(held.fmt.pix), held_before);

    // CameraPtr's Deleter runs shut_down, so from here on the device is stopped and closed however
    // the camera ends.
    auto camera = CameraPtr(new Camera(Camera::Kind::v4l2, path, std::move(fd), width, height));
    camera->layout = layout;
    // STREAMON even though frames go by write(): it makes us the device's writer, whose
    // STREAMOFF and close leave the device ready for the next producer.
    int type = V4L2_BUF_TYPE_VIDEO_OUTPUT;
    ioctl_or_throw(camera->fd.get(), VIDIOC_STREAMON, &type, path + ": VIDIOC_STREAMON");
    camera->streaming = true;
    return camera;
}

CameraPtr open_y4m(const std::string& path, int width, int height, double fps) {
    struct stat st {};
    // When stat fails, for example because the path does not exist yet, it is treated as a file
    // and created.
    const bool fifo = ::stat(path.c_str(), &st) == 0 && S_ISFIFO(st.st_mode);
    // A FIFO's open waits for its reader, as any writer into a pipe does.
    Fd fd(fifo ? open_retrying(path, O_WRONLY)
               : open_retrying(path, O_WRONLY | O_CREAT | O_TRUNC, 0666));
    // For 640x480 the request is 641*481*3/2+6 = 462487 bytes, the 6 being "FRAME\n", capped at 1
    // MiB. If fcntl fails, the pipe keeps its size.
    if (fifo) {
        // Room for a whole frame where the system allows it, so that a frame goes in one write
        // instead of a wake-up of the reader every 64 KiB. A smaller pipe still works.
        const long frame = static_cast<long>(width + 1) * (height + 1) * 3 / 2 + 6;
        ::fcntl(fd.get(), F_SETPIPE_SZ, static_cast<int>(std::min(frame, 1L << 20)));
    }
    auto camera = CameraPtr(new Camera(Camera::Kind::y4m, path, std::move(fd), width, height));
    // The header goes out before the camera is returned, so every frame follows it.
    const std::string header =
        vcam_linux::y4m_header(width, height, vcam_linux::frame_rate_ratio(fps));
    posix::write_all(camera->fd.get(), header, path);
    return camera;
}

}  // namespace

template <>
void Deleter<Camera>::operator()(Camera* camera) const noexcept {
    camera->shut_down();
    delete camera;
}

bool camera_installed(const std::optional<std::string>&, const std::optional<std::string>& device) {
    // A Y4M target needs no kernel module.
    if (device && vcam_linux::is_y4m_target(*device)) return true;
    return vcam_linux::v4l2loopback_present({});
}

CameraPtr open_camera(int width, int height, double fps, const std::optional<std::string>&,
                      const std::optional<std::string>& device) {
    if (width <= 0 || height <= 0)
        throw std::invalid_argument("invalid frame size " + std::to_string(width) + "x" +
                                    std::to_string(height));
    if (!(fps > 0) || !std::isfinite(fps)) throw std::invalid_argument("invalid frame rate");

    // Y4M is chosen before the even-width check, so odd widths are allowed for it.
    if (device && vcam_linux::is_y4m_target(*device)) return open_y4m(*device, width, height, fps);

    if (width % 2 != 0)
        throw std::invalid_argument("v4l2loopback: " + std::to_string(width) + "x" +
                                    std::to_string(height) +
                                    " cannot be sent as YUYV, which needs an even width");
    const std::vector<std::string> candidates = vcam_linux::candidate_devices({}, device);
    if (candidates.empty())
        throw std::runtime_error(device
                                     ? "no v4l2loopback device with card label \"" + *device + "\""
                                     : "no v4l2loopback device");
    // As other producers do: the first device on which the whole sequence succeeds.
    std::exception_ptr first_error;
    // Candidates are tried in order, and the first success returns at once.
    for (const std::string& path : candidates) {
        try {
            return open_v4l2(path, width, height, fps);
        } catch (const std::exception&) {
            // Only the first error is kept. The list is not empty, so one is set when every
            // attempt fails.
            if (!first_error) first_error = std::current_exception();
        }
    }
    std::rethrow_exception(first_error);
}

std::string camera_device(const Camera& camera) {
    return camera.device;
}

void place_picture(Camera& camera, const PictureBox& box) {
    camera.packer.place(box);
}

// v4l2loopback and a YUV4MPEG2 stream give a reader the producer's own format.
std::vector<CameraSize> camera_listed_sizes(const Camera&) {
    // Empty: a reader gets whatever size the producer sends.
    return {};
}

void send_frame(Camera& camera, const FrameView& frame) {
    if (camera.kind == Camera::Kind::y4m) {
        static const char FRAME_LINE[] = "FRAME\n";
        const iovec frame_line{const_cast<char*>(FRAME_LINE), sizeof FRAME_LINE - 1};
        // Planes with packed rows that fill the frame go out as they are; others are packed
        // first.
        camera.packer.check_size(frame);
        // The direct path needs the whole-frame box and rows without padding in all three planes.
        if (camera.packer.whole() && frame.strides[0] == static_cast<std::size_t>(frame.width) &&
            frame.strides[1] == static_cast<std::size_t>(frame.chroma_width()) &&
            frame.strides[2] == frame.strides[1]) {
            // A 640x480 frame with stride 640 has 307200 luma bytes.
            const std::size_t luma = frame.strides[0] * static_cast<std::size_t>(frame.height);
            const std::size_t chroma =
                frame.strides[1] * static_cast<std::size_t>(frame.chroma_height());
            const auto piece = [](const std::uint8_t* p, std::size_t n) {
                return iovec{const_cast<std::uint8_t*>(p), n};
            };
            std::array pieces{frame_line, piece(frame.planes[0], luma),
                              piece(frame.planes[1], chroma), piece(frame.planes[2], chroma)};
            // The FRAME line and the three planes leave in one gathered write.
            posix::write_all(camera.fd.get(), pieces, camera.device);
            return;
        }
        // Otherwise the packer builds a full-size I420 frame, with black outside the box.
        const std::span<const std::uint8_t> planes = camera.packer.to_i420(frame);
        std::array pieces{frame_line,
                          iovec{const_cast<std::uint8_t*>(planes.data()), planes.size()}};
        posix::write_all(camera.fd.get(), pieces, camera.device);
        return;
    }
    const std::span<const std::uint8_t> yuyv = camera.packer.to_yuyv(frame, camera.layout);
    // Each write() is one frame to the driver: a short one would reach readers as a short frame.
    for (;;) {
        // Only an interruption is retried; a partial write is not continued, because the driver
        // would already have taken it as a frame.
        const ssize_t n = ::write(camera.fd.get(), yuyv.data(), yuyv.size());
        if (n < 0 && retry_after_eintr()) continue;
        if (n < 0) throw_errno(camera.device);
        if (static_cast<size_t>(n) != yuyv.size())
            throw std::runtime_error(camera.device + ": short write of " + std::to_string(n) +
                                     " of " + std::to_string(yuyv.size()) + " bytes");
        return;
    }
}

// Shutdown errors are collected first. The device name is copied before reset frees the camera,
// and the deleter's own shut_down finds streaming already cleared.
void close_camera(CameraPtr camera) {
    const auto [err, what] = camera->shut_down();
    const std::string device = camera->device;
    camera.reset();
    // Thrown as the saved errno in the generic category, with a message of the form "device:
    // VIDIOC_STREAMOFF" or "device: close".
    if (err != 0) throw std::system_error(err, std::generic_category(), device + ": " + what);
}

}  // namespace platform
