// How a streamer ends: its result codes, which are also the streamer process's exit status and
// what the watcher reads of a child that ended by itself.
#pragma once

namespace stream_contract {

enum Result : int {
    OK = 0,                  // stop flag, end of video without looping, or interrupted
    CAMERA_FAILED = 1,       // the camera did not open, streaming failed, or a setting is invalid
    VIDEO_FAILED = 2,        // video missing, unreadable, or without a frame size
    NOT_INSTALLED = 3,       // no virtual camera facility
    CAMERA_FORMAT_HELD = 4,  // a program that has the camera open holds it at another size
};

}  // namespace stream_contract
