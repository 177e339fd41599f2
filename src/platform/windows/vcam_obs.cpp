// The OBS virtual camera's writer side: the writer creates the queue; the filter opens it by
// name, reads the slot that read_idx points at without locking, and gives it up once the state
// says STOPPING or read_idx has not moved for ten of its frames.
#include <opencv2/core.hpp>
#include <opencv2/imgproc.hpp>

#include <atomic>
#include <chrono>
#include <cmath>
#include <cstring>
#include <stdexcept>
#include <thread>

#include "platform/windows/vcam_windows.h"

namespace platform::vcam_windows {

namespace {

constexpr std::size_t align32(std::size_t n) {
    return (n + 31) & ~std::size_t{31};
}

// A killed writer's queue stays alive while a filter still maps it, up to ten frames.
constexpr auto IN_USE_RETRY = std::chrono::milliseconds(1200);
constexpr auto IN_USE_POLL = std::chrono::milliseconds(50);

ObsQueueHeader* queue_header(const MappedView& view) {
    return static_cast<ObsQueueHeader*>(view.get());
}

void store(std::uint32_t& field, std::uint32_t value) {
    std::atomic_ref<std::uint32_t>(field).store(value, std::memory_order_release);
}

}  // namespace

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

std::uint64_t obs_interval(double fps) {
    if (!(fps > 0) || !std::isfinite(fps)) throw std::invalid_argument("frame rate out of range");
    return static_cast<std::uint64_t>(std::llround(1e7 / fps));
}

Nv12Packer::Nv12Packer(int width, int height) : _width(width), _height(height) {
    obs_layout(width, height);  // checks the size
}

std::span<const std::uint8_t> Nv12Packer::pack(const FrameView& frame) {
    if (frame.width != _width || frame.height != _height)
        throw std::invalid_argument("frame size differs from the camera's");
    const std::size_t luma = static_cast<std::size_t>(_width) * static_cast<std::size_t>(_height);
    _i420.resize(luma * 3 / 2);
    _nv12.resize(luma * 3 / 2);
    const cv::Mat src(_height, _width, CV_8UC3, const_cast<std::uint8_t*>(frame.data),
                      frame.stride);
    cv::Mat i420(_height * 3 / 2, _width, CV_8UC1, _i420.data());
    cv::cvtColor(src, i420, cv::COLOR_BGR2YUV_I420);
    std::memcpy(_nv12.data(), _i420.data(), luma);
    const std::size_t chroma = luma / 4;
    const std::uint8_t* u = _i420.data() + luma;
    const std::uint8_t* v = u + chroma;
    std::uint8_t* uv = _nv12.data() + luma;
    for (std::size_t i = 0; i < chroma; ++i) {
        uv[2 * i] = u[i];
        uv[2 * i + 1] = v[i];
    }
    return _nv12;
}

ObsSender::ObsSender(int width, int height, double fps)
    : _layout(obs_layout(width, height)), _packer(width, height) {
    const std::uint64_t interval = obs_interval(fps);
    const auto size = static_cast<std::uint64_t>(_layout.mapping_size);
    const auto deadline = std::chrono::steady_clock::now() + IN_USE_RETRY;
    for (;;) {
        // Any other holder of the name, writer or reader, means the queue is in use.
        win32::UniqueHandle existing(::OpenFileMappingW(FILE_MAP_READ, FALSE, OBS_QUEUE_NAME));
        if (!existing) {
            _mapping.reset(::CreateFileMappingW(INVALID_HANDLE_VALUE, nullptr, PAGE_READWRITE,
                                                static_cast<DWORD>(size >> 32),
                                                static_cast<DWORD>(size), OBS_QUEUE_NAME));
            if (!_mapping) win32::throw_last_error("OBSVirtualCamVideo");
            if (::GetLastError() != ERROR_ALREADY_EXISTS) break;
            _mapping.reset();
        }
        if (std::chrono::steady_clock::now() >= deadline)
            win32::throw_error(ERROR_BUSY, "OBSVirtualCamVideo");
        std::this_thread::sleep_for(IN_USE_POLL);
    }
    _view.reset(::MapViewOfFile(_mapping.get(), FILE_MAP_ALL_ACCESS, 0, 0, 0));
    if (!_view) win32::throw_last_error("OBSVirtualCamVideo");

    ObsQueueHeader* header = queue_header(_view);
    std::memset(header, 0, sizeof *header);
    for (int i = 0; i < 3; ++i) header->offsets[i] = _layout.offsets[i];
    header->type = 0;
    header->cx = static_cast<std::uint32_t>(width);
    header->cy = static_cast<std::uint32_t>(height);
    header->interval = interval;
    store(header->state, OBS_STARTING);
}

ObsSender::~ObsSender() {
    if (_view) store(queue_header(_view)->state, OBS_STOPPING);
}

void ObsSender::send(const FrameView& frame) {
    const std::span<const std::uint8_t> nv12 = _packer.pack(frame);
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
