// The diagnostic mode: brings up each component in turn, one progress line after each in
// logs/selftest.txt.
#pragma once

#include "app/streamer_link.h"

namespace app {

// Returns the exit status: 0 when every component came up.
int selftest(StreamerLink streamer);

}  // namespace app
