/*
 * Runs a maker on a worker thread that fills a ring of PlaneBuffer slots ahead of the caller, who
 * takes them in order with next. Under _lock, _first, _ready and _held describe the ring: the slot
 * the caller holds, then the ready ones after it, then the free slots. The worker writes only a
 * free slot and makes it visible by raising _ready under the lock. _changed wakes either side on
 * every change, and the end of the frames or the maker's exception reaches next through _ended and
 * _error.
 */
#include "streamer/frames_ahead.h"

#include <algorithm>

#include "platform/common/vcam_pixels.h"

namespace streamer {

// 16 MiB over one frame's size, kept between 2 and 16: a frame of 3,110,400 bytes gives 5. The max
// with 1 keeps a zero size from dividing by zero.
std::size_t frames_ahead_for(int width, int height) {
    const std::size_t frame = platform::pixels::i420_size(width, height);
    return std::clamp<std::size_t>((std::size_t{16} << 20) / std::max<std::size_t>(frame, 1), 2,
                                   16);
}

FramesAhead::FramesAhead(std::size_t slots, Maker make)
    : _make(std::move(make)),
      _slots(std::max<std::size_t>(slots, 2)),
      _worker([this] { _run(); }) {}

FramesAhead::~FramesAhead() {
    {
        std::lock_guard lock(_lock);
        _stopping = true;
    }
    _changed.notify_all();
    _worker.join();
}

std::optional<platform::FrameView> FramesAhead::next() {
    std::unique_lock lock(_lock);
    if (_held) {
        _held = false;
        // Freeing the held slot is what lets a resting worker start again.
        _first = (_first + 1) % _slots.size();
        _changed.notify_all();
    }
    _changed.wait(lock, [this] { return _ready > 0 || _ended; });
    if (_ready == 0) {
        if (_error) std::rethrow_exception(_error);
        return std::nullopt;
    }
    --_ready;
    _held = true;
    return _slots[_first].view();
}

void FramesAhead::_run() {
    const std::size_t slots = _slots.size();
    bool filling = true;
    for (;;) {
        std::size_t slot;
        {
            std::unique_lock lock(_lock);
            _changed.wait(lock, [&] {
                const std::size_t free = slots - _ready - (_held ? 1 : 0);
                // Rest once full, until half the slots are free again.
                if (free == 0) filling = false;
                // With 8 slots the worker fills all 8, then waits until 4 are free.
                if (free >= slots / 2) filling = true;
                return _stopping || (free > 0 && filling);
            });
            if (_stopping) return;
            // The slot after the held one and all the ready ones, wrapping around the ring.
            slot = (_first + _ready + (_held ? 1 : 0)) % slots;
        }
        bool ended = false;
        try {
            const std::optional<platform::FrameView> frame = _make();
            if (frame) {
                _slots[slot].resize(frame->width, frame->height);
                // The maker's view lasts only until its next call, so the frame is copied into the
                // slot; this happens outside the lock because next reads no slot not yet counted
                // in _ready.
                platform::pixels::pack_i420(*frame, _slots[slot].bytes.data());
            }
            ended = !frame;
            std::lock_guard lock(_lock);
            if (frame)
                ++_ready;
            else
                _ended = true;
        } catch (...) {
            std::lock_guard lock(_lock);
            _error = std::current_exception();
            _ended = ended = true;
        }
        _changed.notify_all();
        if (ended) return;
    }
}

}  // namespace streamer
