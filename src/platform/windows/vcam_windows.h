// The two Windows camera drivers' shared-memory protocols: UnityCapture (a receiver-created
// mapping guarded by a named mutex, RGBA frames) and the OBS virtual camera (a writer-created
// queue of three NV12 slots). Shared by windows/vcam*.cpp and their tests.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "platform/common/vcam_choice.h"
#include "platform/vcam.h"
#include "platform/windows/win32.h"

namespace platform::vcam_windows {

// The device names and limits the choice of a camera shares with the drivers' senders.
using vcam_choice::OBS_DEVICE_NAME;
using vcam_choice::unity_device_name;
using vcam_choice::unity_device_number;
using vcam_choice::UNITY_MAX_DEVICES;
using vcam_choice::UnityDevice;

inline void unmap_view(void* view) {
    ::UnmapViewOfFile(view);
}
// A mapped view of a file mapping, unmapped when it goes out of scope.
using MappedView = win32::Unique<void*, unmap_view>;

// True when the driver's DirectShow filter is registered (HKCR\CLSID\{...}\InprocServer32 in
// the 64- or 32-bit view). Never throws. Any thread.
bool unitycapture_installed();
bool obs_installed();
// The drivers installed, and their devices when `with_devices`, for vcam_choice::choose. Never
// throws. Any thread.
vcam_choice::Installed installed_drivers(bool with_devices);

// True when a camera opened for `driver` and `device` would be the OBS camera, or try it first.
// Throws std::invalid_argument for an unknown driver or device. Any thread.
bool obs_chosen(const std::optional<std::string>& driver, const std::optional<std::string>& device);

// ---- UnityCapture ---------------------------------------------------------------------------

// The receiver's header at the start of "UnityCapture_Data"; the pixels follow at offset 32.
struct UnityHeader {
    std::uint32_t max_size;  // set by the receiver
    std::uint32_t width;
    std::uint32_t height;
    std::uint32_t stride;       // in pixels
    std::uint32_t format;       // 0: 8-bit RGBA
    std::uint32_t resize_mode;  // 1: the filter scales to the consumer's size
    std::uint32_t mirror_mode;  // 0: none
    std::uint32_t timeout_ms;   // how long the last frame stays up after the sender stops
};
inline constexpr std::size_t UNITY_DATA_OFFSET = 32;
inline constexpr std::uint32_t UNITY_MAX_IMAGE_SIZE = 3840u * 2160u * 4u * 2u;

// The name of one of a device's objects: the base ("UnityCapture_Data") for device 0, the base
// and one character '0' + n for device n >= 1.
std::string unity_object_name(std::string_view base, int device_number);

// The device number a filter CLSID registers ({5C2CD55C-92AD-4999-8666-912BD3E700xx}, the
// 64-bit filter's or, with `wow32`, the 32-bit one's); none for another CLSID.
std::optional<int> unity_clsid_device(std::wstring_view clsid, bool wow32);

// The devices the filter's installer registered, with the names it gave them (a custom name
// included): the FriendlyName of each UnityCapture CLSID under the video input category, else
// the CLSID key's default value; both registry views. Never throws. Any thread.
std::vector<UnityDevice> unity_registered_devices();

// RGBA with alpha 255, the last row first: the filter hands row 0 on as the bottom line.
void pack_unity_rgba(const FrameView& frame, std::uint8_t* out);

// How long a frame waits for the filter's mutex before it is dropped: two frames, within
// 200 ms (the filter's own wait for a frame) and 500 ms.
std::chrono::milliseconds unity_lock_wait(double fps);

// The sizes UnityCapture's filter lists to a program, in its order (each twice, as RGB24 and as
// ARGB32, then the size set last once more): landscape 16:9, 4:3 and 16:10 ones. It takes any
// other size a program sets, and fits what it is sent into the size set, keeping the shape.
std::span<const CameraSize> unity_listed_sizes();

// Sends frames to one UnityCapture device. The filter creates its objects only while a program
// has the camera open, so each frame first finishes the handshake if need be, and frames are
// dropped while no one watches.
class UnityCaptureSender {
  public:
    // `name` is the device's name as consumers list it. Throws std::invalid_argument for a size
    // the filter cannot take.
    UnityCaptureSender(int width, int height, double fps, int device_number, std::string name);

    const std::string& device() const { return _name; }
    bool connected() const { return _view != nullptr; }

    // Frames from now on are pictures of `box`'s size, placed there, black around them.
    void place(const PictureBox& box);

    // Sends a frame, or drops it while no one watches (no program has the camera open, or no
    // consumer asked for a frame for a second) or the filter holds its mutex too long (reported
    // through camera_notice once per stall, which ends after a second of frames that got
    // through). Throws std::system_error when the shared objects fail.
    void send(const FrameView& frame);

    // A deliberate stop: the filter shows its "stopped" picture from its next frame on, instead
    // of the last frame for the time-out that bridges a restart. Throws std::system_error.
    void close();

  private:
    bool _connect();
    bool _lock();
    bool _wanted();

    int _width;
    int _height;
    int _device_number;
    std::string _name;
    std::chrono::milliseconds _lock_wait;
    int _recovery_locks;  // a second of frames: a stall is over once they all got through
    bool _stalled = false;
    int _locks_since_stall = 0;
    bool _sent_any = false;
    PictureBox _box;
    bool _black = false;  // the shared frame is black around _box
    std::chrono::steady_clock::time_point _last_want{};
    win32::UniqueHandle _mutex;
    win32::UniqueHandle _want;
    win32::UniqueHandle _sent;
    win32::UniqueHandle _mapping;
    MappedView _view;
};

// ---- OBS virtual camera -----------------------------------------------------------------------

inline constexpr const wchar_t* OBS_QUEUE_NAME = L"OBSVirtualCamVideo";

enum ObsState : std::uint32_t {
    OBS_INVALID = 0,
    OBS_STARTING = 1,
    OBS_READY = 2,
    OBS_STOPPING = 3
};

// The queue's header at the start of the mapping.
struct ObsQueueHeader {
    std::uint32_t write_idx;
    std::uint32_t read_idx;
    std::uint32_t state;
    std::uint32_t offsets[3];  // of the three slots from the mapping's start
    std::uint32_t type;        // 0: video
    std::uint32_t cx;
    std::uint32_t cy;
    std::uint64_t interval;  // frame duration in 100 ns units
    std::uint32_t reserved[8];
};
static_assert(sizeof(ObsQueueHeader) == 80);

// A slot: a 32-byte frame header (timestamp first), then the NV12 frame.
inline constexpr std::size_t OBS_FRAME_HEADER_SIZE = 32;

struct ObsLayout {
    std::uint32_t offsets[3];
    std::size_t frame_size;    // NV12 bytes of one frame
    std::size_t mapping_size;  // of the whole queue
};
// Throws std::invalid_argument for an odd or empty size.
ObsLayout obs_layout(int width, int height);

// 10^7 / fps rounded: 333333 for 30 fps.
std::uint64_t obs_interval(double fps);

// The mode in %APPDATA%\obs-virtualcam.txt, which the filter offers when it is created while no
// queue is ready: "WIDTHxHEIGHTxINTERVAL", the interval in 100 ns units.
struct ObsFormat {
    std::uint32_t width;
    std::uint32_t height;
    std::uint64_t interval;
    bool operator==(const ObsFormat&) const = default;
};
std::string obs_format_text(const ObsFormat& format);
// None for a text that is not three positive numbers so joined.
std::optional<ObsFormat> obs_format_parse(std::string_view text);

// The file's path, UTF-8. Throws std::system_error when the user's roaming folder is unknown.
std::string obs_format_path();
// Replaces the file whole (a temporary file renamed over it). Throws std::system_error.
void write_obs_format_file(const ObsFormat& format);
// None when it is missing or unreadable. Never throws.
std::optional<ObsFormat> read_obs_format_file();

// How long a writer keeps trying a queue still held: a filter lets a dead writer's queue go after
// ten of its frames without a new one, at the last known interval; at least 1.2 s, at most 3 s.
std::chrono::milliseconds obs_in_use_wait(std::uint64_t interval);

// How long a new queue stays STARTING before READY when a filter may still hold another size:
// two frames of the old queue's interval and a margin, at most 3 s.
std::chrono::milliseconds obs_settle_time(std::uint64_t interval);

// A frame's planes as NV12, into a buffer reused for every frame: black around the picture's
// box once, the box with each frame.
class Nv12Packer {
  public:
    // Throws std::invalid_argument for a size the queue cannot take (odd or empty).
    Nv12Packer(int width, int height);
    // Frames from now on are pictures of `box`'s size, placed there. Throws
    // std::invalid_argument.
    void place(const PictureBox& box);
    // Y plane, then interleaved U and V. Throws std::invalid_argument for another size than the
    // box's.
    std::span<const std::uint8_t> pack(const FrameView& frame);

  private:
    int _width;
    int _height;
    PictureBox _box;
    std::vector<std::uint8_t> _nv12;
};

// Writes frames into the OBS virtual camera's queue, which the writer creates.
class ObsSender {
  public:
    // Creates the queue, makes it ready with a black frame and writes the format file (a
    // failure is reported through camera_notice), so a filter created from now on offers this
    // size. While another writer or a reader of a killed one still holds the queue, retries
    // for obs_in_use_wait() of the held queue's or the format file's interval. Taking over
    // from a held queue, or from a format file of another size, the queue stays STARTING for
    // obs_settle_time() first. Throws std::system_error (ERROR_BUSY: in use),
    // std::invalid_argument.
    ObsSender(int width, int height, double fps);
    ~ObsSender();

    std::string device() const { return OBS_DEVICE_NAME; }
    void place(const PictureBox& box) { _packer.place(box); }
    void send(const FrameView& frame);
    // Marks the queue stopping and gives it up. Throws std::system_error.
    void close();

  private:
    // Creates the mapping; returns the size and interval a filter may still hold (the held
    // queue's, else the format file's; zeros when neither is known).
    ObsFormat _create();
    void _publish(std::span<const std::uint8_t> nv12);

    ObsLayout _layout;
    bool _took_over = false;  // another queue held the name when we came
    Nv12Packer _packer;
    win32::UniqueHandle _mapping;
    MappedView _view;
};

}  // namespace platform::vcam_windows
