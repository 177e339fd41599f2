#include "streamer.h"

namespace streamer {

std::optional<std::string> _pick_backend(const utils::Config&) { return std::nullopt; }

int main() { return CAMERA_FAILED; }

}  // namespace streamer
