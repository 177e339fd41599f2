// The sound device: an output the video's sound is played into, with the device's own clock, and
// the virtual microphone other programs can record it from.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>
#include "platform/owned.h"

namespace platform {

// An output device as the sound system names it: `name` is what open_audio_output takes,
// `description` what a user reads (e.g. "Built-in Audio Analog Stereo").
struct AudioDevice {
    std::string name;
    std::string description;
};

// The output devices present now, the system's default among them. Throws std::runtime_error
// when there is no sound system to ask (no server running). Any thread.
std::vector<AudioDevice> list_audio_outputs();

// Samples are always 32-bit float, interleaved, channels in the order of FFmpeg's native layout
// for that count (front left, front right, centre, LFE, ...): the backend converts if the device
// wants another sample type.
struct AudioFormat {
    int rate = 0;      // frames per second
    int channels = 0;  // samples per frame
};

struct AudioOutput;
// Closes at once, without draining: the path of an output abandoned by an exception.
using AudioOutputPtr = Owned<AudioOutput>;

// Opens a playback stream on the output `device` (a name from list_audio_outputs; empty for the
// system's default), asking for `wanted` (the video's own format), which the device may replace
// by its own: read audio_output_format. `stream_name` is what the system's mixer shows for the
// stream. The stream starts playing with the first write. Throws std::runtime_error (no server,
// no such device, refused). Any thread; the output then belongs to that thread.
AudioOutputPtr open_audio_output(const std::string& device, const AudioFormat& wanted,
                                 const std::string& stream_name);

// The format the device plays: what write_audio takes. Owner thread.
AudioFormat audio_output_format(const AudioOutput& output);

// The name of the device the stream plays on (the default's own name when opened with ""). Owner
// thread.
std::string audio_output_device(const AudioOutput& output);

// How many frames write_audio can take now without blocking. Throws std::runtime_error when the
// stream failed (the server went away, the device was removed). Owner thread.
std::size_t audio_writable_frames(AudioOutput& output);

// How many frames the device takes at a time: the least worth writing, for it asks for more
// only once it has room for that much, and each wake-up costs more than the write itself. Owner
// thread.
std::size_t audio_request_frames(const AudioOutput& output);

// Appends `frames` frames of interleaved samples (frames * channels floats) to the stream; at
// most audio_writable_frames() of them, or it throws std::invalid_argument. Throws
// std::runtime_error when the stream failed. Owner thread.
void write_audio(AudioOutput& output, const float* samples, std::size_t frames);

// The device's own clock, read from the device. Frame counts are in the stream's frames since it
// was opened, positions on the device's timeline: silence the device played when it ran dry
// counts as written, so `written` never falls behind `committed`:
//   written   frames handed to write_audio (or replace_audio's end), or `committed` after the
//             device ran dry;
//   committed frames the device has taken from the stream: they can no longer be replaced, and a
//             recording of the device (its monitor, a loopback capture) gets them about then;
//   played    frames that had reached the device's output at `read_at`, as told by the
//             device's clock. written - played is the latency a frame written now meets.
// `read_at` is the steady-clock moment the figures hold for. Throws std::runtime_error when the
// stream failed. Owner thread.
struct AudioTiming {
    std::int64_t written = 0;
    std::int64_t committed = 0;
    std::int64_t played = 0;
    std::chrono::steady_clock::time_point read_at;
};
AudioTiming audio_timing(AudioOutput& output);

// Replaces what was written from frame `from` on (counted as in AudioTiming) by `frames` frames of
// `samples`, and drops whatever was written after them: `written` becomes from + frames. Frames
// the device has committed in the meantime are kept and the samples meant for them skipped, so a
// `from` at or past `written` simply appends (after silence up to `from`). Throws
// std::runtime_error when the stream failed. Owner thread.
void replace_audio(AudioOutput& output, std::int64_t from, const float* samples,
                   std::size_t frames);

// Waits until write_audio can take at least `frames` frames, the stream fails, or `timeout`
// passes, whichever is first; true when the frames can be written. Never throws for a failed
// stream (the next call on it does). Owner thread.
bool wait_audio_writable(AudioOutput& output, std::size_t frames,
                         std::chrono::milliseconds timeout);

// Waits until everything written has been played, or `timeout` passes; true when it has. Throws
// std::runtime_error when the stream failed. Owner thread.
bool drain_audio(AudioOutput& output, std::chrono::milliseconds timeout);

// Closes the stream; what is still queued is dropped (drain first to hear it). Throws
// std::runtime_error when closing failed. Owner thread.
void close_audio_output(AudioOutputPtr output);

// ---- The virtual microphone ---------------------------------------------------------------------
// A microphone of Framewarden's own that other programs can choose: on Linux a sound-server sink
// with a source that records it, listed as "Framewarden"; on Windows the first virtual audio cable
// among the output devices (its playback end; the cable's recording end is the microphone).
struct VirtualMicrophone {
    std::string output_device;  // the output to play into, as open_audio_output takes it
    std::string microphone;     // the name programs list it under
};

// Makes the virtual microphone present and says where to play: the one already there when there
// is one (made by an earlier run, even one that crashed), never a second. nullopt when the system
// has no way to make one (Windows without a virtual audio cable installed). Throws
// std::runtime_error (no server, refused). Any thread; safe against another process doing the same
// at once.
std::optional<VirtualMicrophone> ensure_virtual_microphone();

// Whether `device` is the output ensure_virtual_microphone makes for the microphone (one the
// system has of its own, a cable, is not). Never throws. Any thread.
bool is_made_virtual_microphone(const AudioDevice& device);

// Removes the virtual microphone ensure_virtual_microphone made, if it is there; one on the system
// that it does not make (a cable) stays. Throws std::runtime_error (no server, refused). Any
// thread.
void remove_virtual_microphone();

}  // namespace platform
