// The sound link through the helper program: each call runs "framewarden-sound" once, so the
// tray process never maps the sound server's library and a server that hangs holds the tray
// only for the bounded wait.
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include "app/sound_helper.h"
#include "app/sound_link.h"
#include "platform/child.h"
#include "utils/app_files.h"

namespace app {

namespace {

namespace helper = sound_helper;

// Longer than the helper's own waits on the server (5 s to connect).
constexpr double ANSWER_SECONDS = 8;

// The helper's answer to `command`, its fields split; none for NO_MICROPHONE. Throws
// std::runtime_error with the helper's message when it failed.
std::optional<std::vector<std::string>> ask(const char* command) {
    const std::string program = utils::path_in(utils::APP_DIR, helper::PROGRAM);
    const std::optional<platform::ChildOutput> ran =
        platform::run_child_output({program, command}, utils::APP_DIR, ANSWER_SECONDS);
    if (!ran)
        throw std::runtime_error(std::string(helper::PROGRAM) + " " + command +
                                 " did not answer within " + std::to_string(int(ANSWER_SECONDS)) +
                                 " s");
    if (ran->exit_code == helper::NO_MICROPHONE) return std::nullopt;
    if (ran->exit_code == helper::FAILED) throw std::runtime_error(ran->output);
    if (ran->exit_code != 0)
        throw std::runtime_error(std::string(helper::PROGRAM) + " " + command +
                                 " ended with code " + std::to_string(ran->exit_code));
    std::vector<std::string> fields;
    std::string_view rest = ran->output;
    while (!rest.empty()) {
        const std::size_t end = rest.find('\0');
        if (end == std::string_view::npos)
            throw std::runtime_error(std::string(helper::PROGRAM) + " " + command +
                                     " answered an unfinished field");
        fields.emplace_back(rest.substr(0, end));
        rest.remove_prefix(end + 1);
    }
    return fields;
}

std::vector<platform::AudioDevice> outputs() {
    const std::vector<std::string> fields =
        ask(helper::OUTPUTS).value_or(std::vector<std::string>{});
    if (fields.size() % 2 != 0)
        throw std::runtime_error(std::string(helper::PROGRAM) + " " + helper::OUTPUTS +
                                 " answered a name without its description");
    std::vector<platform::AudioDevice> devices;
    for (std::size_t i = 0; i + 1 < fields.size(); i += 2)
        devices.push_back({fields[i], fields[i + 1]});
    return devices;
}

std::optional<platform::VirtualMicrophone> ensure_virtual_microphone() {
    const auto fields = ask(helper::ENSURE_MICROPHONE);
    if (!fields) return std::nullopt;
    if (fields->size() != 2)
        throw std::runtime_error(std::string(helper::PROGRAM) + " " + helper::ENSURE_MICROPHONE +
                                 " answered " + std::to_string(fields->size()) + " fields");
    return platform::VirtualMicrophone{(*fields)[0], (*fields)[1]};
}

void remove_virtual_microphone() {
    ask(helper::REMOVE_MICROPHONE);
}

}  // namespace

const SoundLink& sound_link() {
    static const SoundLink link{outputs, ensure_virtual_microphone, remove_virtual_microphone};
    return link;
}

}  // namespace app
