// The streamer unit as the program reaches it: linked into the executable (Windows), or loaded
// from its module beside it on first use (Linux), so that the tray process never maps FFmpeg
// and the libraries its codecs bring. The executable's target picks the one implementation.
#pragma once

#include "streamer/streamer.h"

namespace app {

// The unit's table. Throws std::runtime_error when its module cannot be loaded. Any thread.
const streamer::Unit& streamer_unit();

// How the modes that need the streamer reach it.
using StreamerLink = const streamer::Unit& (*)();

}  // namespace app
