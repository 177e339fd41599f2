// The sound device on Windows: not yet built; every operation says so.
#include <stdexcept>

#include "platform/audio.h"

namespace platform {

struct AudioOutput {};

template <>
void Deleter<AudioOutput>::operator()(AudioOutput* output) const noexcept {
    delete output;
}

namespace {

[[noreturn]] void not_built() {
    throw std::runtime_error("sound output is not available on this system");
}

}  // namespace

std::vector<AudioDevice> list_audio_outputs() {
    not_built();
}

AudioOutputPtr open_audio_output(const std::string&, const AudioFormat&, const std::string&) {
    not_built();
}

AudioFormat audio_output_format(const AudioOutput&) {
    not_built();
}

std::string audio_output_device(const AudioOutput&) {
    not_built();
}

std::size_t audio_writable_frames(AudioOutput&) {
    not_built();
}

void write_audio(AudioOutput&, const float*, std::size_t) {
    not_built();
}

AudioTiming audio_timing(AudioOutput&) {
    not_built();
}

void replace_audio(AudioOutput&, std::int64_t, const float*, std::size_t) {
    not_built();
}

bool wait_audio_writable(AudioOutput&, std::size_t, std::chrono::milliseconds) {
    return false;
}

bool drain_audio(AudioOutput&, std::chrono::milliseconds) {
    not_built();
}

void close_audio_output(AudioOutputPtr) {}

std::optional<VirtualMicrophone> ensure_virtual_microphone() {
    return std::nullopt;
}

void remove_virtual_microphone() {}

}  // namespace platform
