// The helper program "framewarden-sound": one command of app/sound_helper.h, answered on
// standard output.
#include <cstdio>
#include <exception>
#include <string>
#include <string_view>

#include "app/sound_helper.h"
#include "app/sound_link.h"

namespace {

namespace helper = app::sound_helper;

void answer(const std::string& text) {
    std::fwrite(text.data(), 1, text.size(), stdout);
}

// Each value is followed by a NUL byte so the reader can split the answer into fields; OUTPUTS
// sends name then description per device, so two devices give four fields.
std::string field(const std::string& text) {
    return text + '\0';
}

int run(std::string_view command) {
    const app::SoundLink& sound = app::sound_link();
    if (command == helper::OUTPUTS) {
        std::string fields;
        for (const platform::AudioDevice& device : sound.outputs())
            fields += field(device.name) + field(device.description);
        answer(fields);
        return 0;
    }
    if (command == helper::ENSURE_MICROPHONE) {
        const auto microphone = sound.ensure_virtual_microphone();
        // With no virtual microphone to be had nothing is written, and the exit code alone tells
        // the caller.
        if (!microphone) return helper::NO_MICROPHONE;
        // The answer is two fields: the output device first, then the microphone.
        answer(field(microphone->output_device) + field(microphone->microphone));
        return 0;
    }
    if (command == helper::REMOVE_MICROPHONE) {
        sound.remove_virtual_microphone();
        return 0;
    }
    // An unknown command's message goes to standard output, not standard error, with the same exit
    // code as a wrong argument count.
    answer("unknown command: " + std::string(command));
    return helper::USAGE;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc != 2) {
        std::fprintf(stderr, "usage: %s %s|%s|%s\n", helper::PROGRAM, helper::OUTPUTS,
                     helper::ENSURE_MICROPHONE, helper::REMOVE_MICROPHONE);
        return helper::USAGE;
    }
    try {
        return run(argv[1]);
    } catch (const std::exception& e) {
        answer(e.what());
        return helper::FAILED;
    }
}
