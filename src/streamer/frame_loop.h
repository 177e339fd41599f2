// The streamer's main loop: frames paced to the camera until the stop flag, the parent's end,
// an interrupt or the video's end.
#pragma once

#include <memory>
#include <optional>

#include "platform/camera_mode.h"
#include "platform/vcam.h"
#include "streamer/parent_watch.h"
#include "streamer/playback.h"
#include "streamer/sound_player.h"

namespace streamer {

// The parent as the frame loop sees it: gone once its watch says so; never without a watch.
struct WatchedParent {
    int pid = 0;
    const std::optional<ParentWatch>& watch;

    bool gone() const { return watch && watch->stream_must_end(); }
};

// Sends `playback`'s frames to `camera` at `out`'s rate, `sound` following them, beating the
// heartbeat as it goes. Returns the result code; the camera is closed on every path. Main
// thread.
int push_frames(Playback& playback, platform::CameraPtr camera, const platform::CameraMode& out,
                const WatchedParent& parent, std::unique_ptr<SoundPlayer> sound);

}  // namespace streamer
