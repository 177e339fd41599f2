// The streamer unit as the program reaches it: linked into the executable (Windows), or loaded
// from its module beside it on first use (Linux), so that the tray process never maps FFmpeg
// and the libraries its codecs bring. The executable's target picks the one implementation.
#pragma once

#include "stream_contract/unit.h"

namespace app {

// The unit's table. Throws std::runtime_error when its module cannot be loaded. Any thread.
const stream_contract::Unit& streamer_unit();

// How the modes that need the streamer reach it.
using StreamerLink = const stream_contract::Unit& (*)();

}  // namespace app
