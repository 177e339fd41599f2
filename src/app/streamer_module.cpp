/*
 * Loads the streamer module beside the executable on its first use and hands back the unit table
 * it exports.
 */
#include <stdexcept>
#include <string>

#include "app/streamer_link.h"
#include "platform/module.h"
#include "utils/app_files.h"

namespace app {

namespace {

// The module's file name beside the executable, as the build names it.
constexpr const char* MODULE_FILE = FRAMEWARDEN_STREAMER_MODULE;

}  // namespace

const stream_contract::Unit& streamer_unit() {
    // A function-local static is initialized once, even across threads; if the lambda throws, the
    // next call tries again.
    static const stream_contract::Unit& unit = []() -> const stream_contract::Unit& {
        try {
            const platform::ModulePtr module =
                platform::load_module(utils::path_in(utils::APP_DIR, MODULE_FILE));
            return *static_cast<const stream_contract::Unit*>(
                platform::module_symbol(*module, "framewarden_streamer_unit"));
        } catch (const std::runtime_error& e) {
            // Load and symbol failures are rethrown with a prefix naming the streamer module.
            throw std::runtime_error(std::string("无法加载推流模块: ") + e.what());
        }
    }();
    return unit;
}

}  // namespace app
