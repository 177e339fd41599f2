// UnityCapture's sender side. The filter (the receiver) creates the mutex, the "Sent" event and
// the mapping once a program opens the camera; the sender creates the "Want" event. Each side
// keeps what it got, so the handshake completes over a few alternating attempts.
#include <algorithm>
#include <charconv>
#include <chrono>
#include <cmath>
#include <cstring>
#include <stdexcept>

#include "platform/common/vcam_notice.h"
#include "platform/common/vcam_pixels.h"
#include "platform/windows/vcam_windows.h"

namespace platform::vcam_windows {

namespace {

constexpr std::uint32_t FORMAT_UINT8 = 0;
constexpr std::uint32_t RESIZE_LINEAR = 1;
constexpr std::uint32_t MIRROR_NONE = 0;
// How long the filter keeps showing the last frame once frames stop coming (it counts
// ceil(timeout / 200 ms) of its frames): longer than a streamer's restart after a crash or a
// missed heartbeat, so that the viewers never see the filter's green "stopped" picture in
// between. A deliberate stop ends it at once (STOP_TIMEOUT_MS).
constexpr std::uint32_t TIMEOUT_MS = 60'000;
// No time at all: the filter shows its stopped picture at the first frame that brings nothing new.
constexpr std::uint32_t STOP_TIMEOUT_MS = 0;
// The filter asks for every frame it shows ("Want"), at 30 to 120 a second, and at least every
// 200 ms while it waits for one. None for this long: no program is reading.
constexpr auto IDLE_AFTER = std::chrono::seconds(1);

// Gives back the filter's mutex, which the sender holds.
struct MutexRelease {
    explicit MutexRelease(HANDLE m) : mutex(m) {}
    HANDLE mutex;
    MutexRelease(const MutexRelease&) = delete;
    MutexRelease& operator=(const MutexRelease&) = delete;
    ~MutexRelease() { ::ReleaseMutex(mutex); }
};

}  // namespace

std::span<const CameraSize> unity_listed_sizes() {
    static constexpr CameraSize SIZES[] = {
        {1920, 1080}, {1280, 720},  {960, 540},   {640, 360},   {480, 270},   {256, 144},
        {2560, 1440}, {3840, 2160}, {1440, 1080}, {960, 720},   {640, 480},   {480, 360},
        {320, 240},   {192, 144},   {1920, 1440}, {2880, 2160}, {1920, 1200}, {1280, 800},
        {2880, 1800}, {2560, 1600}, {1680, 1050}, {1440, 900},
    };
    return SIZES;
}

std::string unity_object_name(std::string_view base, int device_number) {
    std::string name(base);
    if (device_number >= 1) name += static_cast<char>('0' + device_number);
    return name;
}

std::chrono::milliseconds unity_lock_wait(double fps) {
    const double two_frames_ms = std::isfinite(fps) && fps > 0 ? 2000.0 / fps : 0;
    return std::chrono::milliseconds(std::llround(std::clamp(two_frames_ms, 200.0, 500.0)));
}

void pack_unity_rgba(const FrameView& frame, std::uint8_t* out) {
    pixels::pack_rgba(frame, out, static_cast<std::size_t>(frame.width) * 4, true);
}

UnityCaptureSender::UnityCaptureSender(int width, int height, double fps, int device_number,
                                       std::string name)
    : _width(width),
      _height(height),
      _device_number(device_number),
      _name(std::move(name)),
      _lock_wait(unity_lock_wait(fps)),
      _recovery_locks(std::isfinite(fps) && fps >= 1 ? static_cast<int>(std::lround(fps)) : 1),
      _box{0, 0, width, height} {
    if (width <= 0 || height <= 0) throw std::invalid_argument("frame size must be positive");
    if (static_cast<std::uint64_t>(width) * static_cast<std::uint64_t>(height) * 4 >
        UNITY_MAX_IMAGE_SIZE)
        throw std::invalid_argument("frame too large for UnityCapture's shared memory");
    if (device_number < 0 || device_number >= UNITY_MAX_DEVICES)
        throw std::invalid_argument("no such UnityCapture device");
    _connect();
}

// The filter holds its mutex while it converts a frame; a consumer that hangs would hold it for
// good. A frame that cannot have it in time is dropped, once reported per stall.
bool UnityCaptureSender::_lock() {
    const DWORD r = ::WaitForSingleObject(_mutex.get(), static_cast<DWORD>(_lock_wait.count()));
    // An abandoned mutex is ours now; a receiver that died mid-frame leaves nothing to undo.
    if (r == WAIT_OBJECT_0 || r == WAIT_ABANDONED) {
        // A consumer that is merely slow, now and then past the wait, is one stall, not many.
        if (_stalled && ++_locks_since_stall >= _recovery_locks) _stalled = false;
        return true;
    }
    if (r != WAIT_TIMEOUT) win32::throw_last_error("UnityCapture_Mutx");
    _locks_since_stall = 0;
    if (!_stalled) {
        _stalled = true;
        camera_notice(unity_object_name("UnityCapture_Mutx", _device_number) + ": " +
                      win32::error_message(WAIT_TIMEOUT));
    }
    return false;
}

bool UnityCaptureSender::_connect() {
    if (_view) return true;
    if (!_mutex) {
        const std::wstring name =
            win32::widen(unity_object_name("UnityCapture_Mutx", _device_number));
        _mutex.reset(::OpenMutexW(SYNCHRONIZE, FALSE, name.c_str()));
        if (!_mutex) return false;  // no program has the camera open
    }
    if (!_lock()) return false;
    const MutexRelease release(_mutex.get());
    if (!_want) {
        const std::wstring name =
            win32::widen(unity_object_name("UnityCapture_Want", _device_number));
        _want.reset(::CreateEventW(nullptr, FALSE, FALSE, name.c_str()));
        if (!_want) win32::throw_last_error("UnityCapture_Want");
    }
    if (!_sent) {
        const std::wstring name =
            win32::widen(unity_object_name("UnityCapture_Sent", _device_number));
        _sent.reset(::OpenEventW(EVENT_MODIFY_STATE, FALSE, name.c_str()));
        if (!_sent) return false;
    }
    if (!_mapping) {
        const std::wstring name =
            win32::widen(unity_object_name("UnityCapture_Data", _device_number));
        _mapping.reset(::OpenFileMappingW(FILE_MAP_WRITE, FALSE, name.c_str()));
        if (!_mapping) return false;
    }
    _view.reset(::MapViewOfFile(_mapping.get(), FILE_MAP_WRITE, 0, 0, 0));
    if (!_view) win32::throw_last_error("UnityCapture_Data");
    _black = false;
    return true;
}

void UnityCaptureSender::place(const PictureBox& box) {
    pixels::check_box(box, _width, _height);
    _box = box;
    _black = false;
}

// Each frame the filter shows, it first signals "Want" (an auto-reset event of ours). Our own
// handles keep its objects alive after the last consumer left, so their mere existence says
// nothing; a "Want" does.
bool UnityCaptureSender::_wanted() {
    const auto now = std::chrono::steady_clock::now();
    const DWORD r = ::WaitForSingleObject(_want.get(), 0);
    if (r == WAIT_FAILED) win32::throw_last_error("UnityCapture_Want");
    if (r == WAIT_OBJECT_0) _last_want = now;
    // The filter asks for nothing until the header has a size: the first frame goes unasked.
    if (!_sent_any) return true;
    return now - _last_want < IDLE_AFTER;
}

void UnityCaptureSender::send(const FrameView& frame) {
    if (frame.width != _box.width || frame.height != _box.height)
        throw std::invalid_argument("frame size differs from the picture's");
    if (!_connect()) return;
    if (!_wanted()) return;

    auto* header = static_cast<UnityHeader*>(_view.get());
    auto* data = static_cast<std::uint8_t*>(_view.get()) + UNITY_DATA_OFFSET;
    if (!_lock()) return;
    {
        const MutexRelease release(_mutex.get());
        const std::uint64_t size = static_cast<std::uint64_t>(_width) * _height * 4;
        if (size > header->max_size)
            throw std::runtime_error("frame larger than UnityCapture's shared memory");
        header->width = static_cast<std::uint32_t>(_width);
        header->height = static_cast<std::uint32_t>(_height);
        header->stride = static_cast<std::uint32_t>(_width);
        header->format = FORMAT_UINT8;
        header->resize_mode = RESIZE_LINEAR;
        header->mirror_mode = MIRROR_NONE;
        header->timeout_ms = TIMEOUT_MS;
        const pixels::Canvas canvas{pixels::Layout::rgba_bottom_up, data, _width, _height,
                                    static_cast<std::size_t>(_width) * 4};
        // The shared frame is ours from the handshake on: black once, then the box only.
        if (!_black) pixels::fill_black(canvas);
        _black = true;
        pixels::pack_into(canvas, frame, _box);
    }
    if (!_sent_any) _last_want = std::chrono::steady_clock::now();
    _sent_any = true;
    if (!::SetEvent(_sent.get())) win32::throw_last_error("UnityCapture_Sent");
}

void UnityCaptureSender::close() {
    if (!_view || !_sent_any) return;
    // A filter that cannot be had in time keeps the last frame up for the whole time-out.
    if (!_lock()) return;
    const MutexRelease release(_mutex.get());
    static_cast<UnityHeader*>(_view.get())->timeout_ms = STOP_TIMEOUT_MS;
}

}  // namespace platform::vcam_windows
