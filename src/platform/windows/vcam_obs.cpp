// The OBS virtual camera's writer side: the writer creates the queue; the filter opens it by
// name, reads the slot that read_idx points at without locking, and gives it up once the state
// says STOPPING or read_idx has not moved for ten of its frames. The filter fixes its size when
// a consumer creates it: the queue's if it is ready, else obs-virtualcam.txt's.
#include "platform/windows/win32.h"
// After <windows.h>, which it needs.
#include <shlobj.h>

#include <algorithm>
#include <atomic>
#include <charconv>
#include <chrono>
#include <cmath>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <stdexcept>
#include <thread>

#include "platform/common/vcam_notice.h"
#include "platform/common/vcam_pixels.h"
#include "platform/files.h"
#include "platform/windows/vcam_windows.h"

namespace platform::vcam_windows {

namespace {

constexpr std::size_t align32(std::size_t n) {
    return (n + 31) & ~std::size_t{31};
}

constexpr auto IN_USE_MIN_WAIT = std::chrono::milliseconds(1200);
constexpr auto IN_USE_MAX_WAIT = std::chrono::milliseconds(3000);
// The filter's ten frames are counted on a thread that a busy machine may run late.
constexpr auto IN_USE_MARGIN = std::chrono::milliseconds(500);
constexpr auto IN_USE_POLL = std::chrono::milliseconds(50);
// A filter's thread may run late on a busy machine; it must still tick once while we settle.
constexpr auto SETTLE_MARGIN = std::chrono::milliseconds(250);
constexpr auto SETTLE_MAX = std::chrono::milliseconds(3000);

ObsQueueHeader* queue_header(const MappedView& view) {
    return static_cast<ObsQueueHeader*>(view.get());
}

void store(std::uint32_t& field, std::uint32_t value) {
    std::atomic_ref<std::uint32_t>(field).store(value, std::memory_order_release);
}

// The size and interval in the header of a queue someone else holds; zeros when it has none.
ObsFormat held_queue_format(HANDLE mapping) {
    MappedView view(::MapViewOfFile(mapping, FILE_MAP_READ, 0, 0, 0));
    if (!view) return {};
    MEMORY_BASIC_INFORMATION region{};
    if (!::VirtualQuery(view.get(), &region, sizeof region) ||
        region.RegionSize < sizeof(ObsQueueHeader))
        return {};
    const ObsQueueHeader* header = queue_header(view);
    return {header->cx, header->cy, header->interval};
}

}  // namespace

std::chrono::milliseconds obs_in_use_wait(std::uint64_t interval) {
    // Ten intervals in 100 ns units are interval / 1000 milliseconds.
    const auto ten_frames =
        std::chrono::milliseconds(std::min<std::uint64_t>(interval, 1'000'000'000) / 1'000);
    return std::clamp(ten_frames + IN_USE_MARGIN, IN_USE_MIN_WAIT, IN_USE_MAX_WAIT);
}

std::chrono::milliseconds obs_settle_time(std::uint64_t interval) {
    const auto two_frames =
        std::chrono::milliseconds(std::min<std::uint64_t>(interval, 100'000'000) / 5'000);
    return std::min<std::chrono::milliseconds>(two_frames + SETTLE_MARGIN, SETTLE_MAX);
}

ObsLayout obs_layout(int width, int height) {
    if (width <= 0 || height <= 0 || width % 2 || height % 2)
        throw std::invalid_argument("the OBS virtual camera takes even frame sizes only");
    ObsLayout layout{};
    layout.frame_size = static_cast<std::size_t>(width) * static_cast<std::size_t>(height) * 3 / 2;
    const std::size_t slot = align32(OBS_FRAME_HEADER_SIZE + layout.frame_size);
    const std::size_t first = align32(sizeof(ObsQueueHeader));
    if (first + 3 * slot > UINT32_MAX) throw std::invalid_argument("frame size too large");
    for (int i = 0; i < 3; ++i) layout.offsets[i] = static_cast<std::uint32_t>(first + i * slot);
    layout.mapping_size = first + 3 * slot;
    return layout;
}

Nv12Packer::Nv12Packer(int width, int height)
    : _width(width), _height(height), _nv12(obs_layout(width, height).frame_size) {}

std::span<const std::uint8_t> Nv12Packer::pack(const FrameView& frame) {
    if (frame.width != _width || frame.height != _height)
        throw std::invalid_argument("frame size differs from the camera's");
    pixels::pack_nv12(frame, _nv12.data());
    return _nv12;
}

ObsSender::ObsSender(int width, int height, double fps)
    : _layout(obs_layout(width, height)), _packer(width, height) {
    const std::uint64_t interval = obs_interval(fps);
    const ObsFormat previous = _create();

    ObsQueueHeader* header = queue_header(_view);
    std::memset(header, 0, sizeof *header);
    for (int i = 0; i < 3; ++i) header->offsets[i] = _layout.offsets[i];
    header->type = 0;
    header->cx = static_cast<std::uint32_t>(width);
    header->cy = static_cast<std::uint32_t>(height);
    header->interval = interval;
    store(header->state, OBS_STARTING);

    // A filter reads the size only when it sees the state turn READY. One that gave up an old
    // queue reopens the name a tick later: were this queue READY by then, it would read these
    // frames with the old size (a garbled picture, or a crash when they are smaller). So it is
    // shown STARTING for two of its ticks first.
    const bool other_size =
        previous.width && (previous.width != header->cx || previous.height != header->cy);
    if (other_size || _took_over) std::this_thread::sleep_for(obs_settle_time(previous.interval));

    // Ready, black (limited range) until the video's first frame: a filter created from now on
    // takes this size from the queue.
    std::vector<std::uint8_t> black(_layout.frame_size, 128);
    std::fill_n(black.begin(), static_cast<std::size_t>(width) * static_cast<std::size_t>(height),
                std::uint8_t{16});
    _publish(black);
    // For a filter created while no queue is ready, as OBS's own camera leaves it. Only now that
    // the queue is ours: a writer still running keeps the mode it wrote.
    try {
        write_obs_format_file(
            {static_cast<std::uint32_t>(width), static_cast<std::uint32_t>(height), interval});
    } catch (const std::exception& e) {
        camera_notice(e.what());
    }
}

ObsFormat ObsSender::_create() {
    const auto size = static_cast<std::uint64_t>(_layout.mapping_size);
    // The filter counts its ten frames at the interval it was created with: the held queue's,
    // or the format file's when it was created before that queue was ready. Its size is the
    // one a filter may still hold.
    ObsFormat previous{};
    if (const auto stored = read_obs_format_file()) previous = *stored;
    const auto start = std::chrono::steady_clock::now();
    for (;;) {
        // Any other holder of the name, writer or reader, means the queue is in use.
        win32::UniqueHandle existing(::OpenFileMappingW(FILE_MAP_READ, FALSE, OBS_QUEUE_NAME));
        if (existing) {
            // Looked at once: each look keeps the old queue alive a moment longer.
            if (!_took_over) {
                const ObsFormat held = held_queue_format(existing.get());
                previous = {held.width, held.height, std::max(previous.interval, held.interval)};
            }
            _took_over = true;
        } else {
            _mapping.reset(::CreateFileMappingW(INVALID_HANDLE_VALUE, nullptr, PAGE_READWRITE,
                                                static_cast<DWORD>(size >> 32),
                                                static_cast<DWORD>(size), OBS_QUEUE_NAME));
            if (!_mapping) win32::throw_last_error("OBSVirtualCamVideo");
            if (::GetLastError() != ERROR_ALREADY_EXISTS) break;
            _mapping.reset();
        }
        existing.reset();
        if (std::chrono::steady_clock::now() - start >= obs_in_use_wait(previous.interval))
            win32::throw_error(ERROR_BUSY, "OBSVirtualCamVideo");
        std::this_thread::sleep_for(IN_USE_POLL);
    }
    _view.reset(::MapViewOfFile(_mapping.get(), FILE_MAP_ALL_ACCESS, 0, 0, 0));
    if (!_view) win32::throw_last_error("OBSVirtualCamVideo");
    return previous;
}

ObsSender::~ObsSender() {
    if (_view) store(queue_header(_view)->state, OBS_STOPPING);
}

void ObsSender::send(const FrameView& frame) {
    _publish(_packer.pack(frame));
}

void ObsSender::_publish(std::span<const std::uint8_t> nv12) {
    ObsQueueHeader* header = queue_header(_view);
    const std::uint32_t index = header->write_idx + 1;
    header->write_idx = index;
    auto* slot = static_cast<std::uint8_t*>(_view.get()) + _layout.offsets[index % 3];
    const std::uint64_t timestamp =
        static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::nanoseconds>(
                                       std::chrono::steady_clock::now().time_since_epoch())
                                       .count());
    std::memcpy(slot, &timestamp, sizeof timestamp);
    std::memcpy(slot + OBS_FRAME_HEADER_SIZE, nv12.data(), nv12.size());
    // The frame is whole before a reader can see its index.
    store(header->read_idx, index);
    store(header->state, OBS_READY);
}

void ObsSender::close() {
    if (!_view) return;
    store(queue_header(_view)->state, OBS_STOPPING);
    if (!::UnmapViewOfFile(_view.release())) win32::throw_last_error("OBSVirtualCamVideo");
    if (!::CloseHandle(_mapping.release())) win32::throw_last_error("OBSVirtualCamVideo");
}

}  // namespace platform::vcam_windows
