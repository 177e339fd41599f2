// The program's modes: the tray (the default), the streamer child, the self-test.
#pragma once

#include "app/sound_link.h"
#include "app/streamer_link.h"

namespace app {

// The whole program on its command line; `streamer` reaches the streamer unit for the modes
// that need it, `sound` the sound system for the tray. Returns the process's exit status.
int main(int argc, char** argv, StreamerLink streamer, const SoundLink& sound);

}  // namespace app
