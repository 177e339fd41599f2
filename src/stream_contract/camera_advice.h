// What the user is told to do about a missing or unusable virtual camera, worded for the
// drivers this platform's cameras feed.
#pragma once

namespace stream_contract {

// The streamer's ERROR when no camera driver is installed.
const char* camera_not_installed_error();
// The start of the streamer's ERROR when the camera did not open; the error's message follows.
const char* camera_open_failed_error();
// The notification when no camera driver is installed: which drivers work and how to get one.
const char* no_camera_notice();
// The notification when another program holds the camera: what it is and how to free it.
const char* camera_held_notice();
// The notification when a program that has the camera open holds it at another size than the
// one asked for (the size was changed while it watched): what to do to see the new one.
const char* camera_format_held_notice();

}  // namespace stream_contract
