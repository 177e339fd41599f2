// libFuzzer target of the config.json loader: any bytes either fail with a std::exception or
// give exactly the keys of the defaults, in their order, whose saved text reads back the same.
#include <cstdint>
#include <cstdlib>
#include <exception>
#include <string>
#include <string_view>

#include "utils/config.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    utils::Config cfg;
    try {
        cfg = utils::parse_config(std::string_view(reinterpret_cast<const char*>(data), size));
    } catch (const std::exception&) {
        return 0;
    }
    if (cfg.size() != utils::DEFAULT_CONFIG.size()) std::abort();
    for (std::size_t i = 0; i < cfg.size(); ++i)
        if (cfg[i].first != utils::DEFAULT_CONFIG[i].first) std::abort();
    // What save_config writes loads back as the same text (NaN compares by text too).
    const std::string saved = utils::config_text(cfg);
    if (utils::config_text(utils::parse_config(saved)) != saved) std::abort();
    return 0;
}
