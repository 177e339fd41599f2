// What the user is told to do about a missing or unusable virtual camera, worded for the
// drivers this platform's cameras feed.
#pragma once

namespace camera_advice {

// The streamer's ERROR when no camera driver is installed.
const char* not_installed();
// The start of the streamer's ERROR when the camera did not open; the error's message follows.
const char* open_failed();
// The notification when no camera driver is installed: which drivers work and how to get one.
const char* notice();
// The notification when another program holds the camera: what it is and how to free it.
const char* held();
// The notification when a program that has the camera open holds it at another size than the
// one asked for (the size was changed while it watched): what to do to see the new one.
const char* format_held();

}  // namespace camera_advice
