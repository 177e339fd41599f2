// Frames made ahead of their due time on a thread of their own, in bursts: the maker runs until
// every slot is full and rests until half of them have gone out. Decoding a burst while the
// caches are warm costs markedly less than waking for every frame, and the frames still go out
// on time from the calling thread.
#pragma once

#include <condition_variable>
#include <cstddef>
#include <exception>
#include <functional>
#include <mutex>
#include <optional>
#include <thread>
#include <vector>

#include "platform/vcam.h"
#include "streamer/frame_pipeline.h"

namespace streamer {

class FramesAhead {
  public:
    // Gives the next frame, valid until it is called again, or nothing at the end of the frames.
    // Called on the worker thread only; what it throws ends the frames.
    using Maker = std::function<std::optional<platform::FrameView>()>;

    // `slots` frames are kept at most (at least 2).
    FramesAhead(std::size_t slots, Maker make);
    // Tells the worker to stop and waits for it: at most the frame it is making.
    ~FramesAhead();
    FramesAhead(const FramesAhead&) = delete;
    FramesAhead& operator=(const FramesAhead&) = delete;

    // The next frame in order, waiting for it, valid until the next call; nothing once the maker
    // has given its last one. Rethrows, after the frames made before it, what the maker threw.
    std::optional<platform::FrameView> next();

  private:
    void _run();

    Maker _make;
    std::vector<PlaneBuffer> _slots;
    std::mutex _lock;
    std::condition_variable _changed;
    std::size_t _first = 0;  // the oldest slot in use
    std::size_t _ready = 0;  // made and not yet handed out
    bool _held = false;      // the caller holds the slot _first
    bool _ended = false, _stopping = false;
    std::exception_ptr _error;
    std::thread _worker;  // last: started once everything above is set
};

// How many frames of width x height to make ahead: a budget of about 16 MiB, 2 to 16 frames.
std::size_t frames_ahead_for(int width, int height);

}  // namespace streamer
