// What the log tells the user, once the camera is open, about the size and rate the programs
// reading it should choose.
#pragma once

#include <string>
#include <vector>

#include "platform/vcam.h"

namespace camera_output {

struct Note {
    std::string text;
    // The camera lists sizes of its own without this one: a program that picks one of them gets
    // the picture scaled into it, so the user has something to set.
    bool size_not_listed;
};

// The line for a camera of `width` x `height` at `fps` whose driver lists `listed` to the programs
// that open it (platform::camera_listed_sizes: empty when they are offered the camera's size).
Note note(int width, int height, double fps, const std::vector<platform::CameraSize>& listed);

}  // namespace camera_output
