// The program's modes: the tray (the default), the streamer child, the self-test.
#pragma once

#include "app/streamer_link.h"

namespace app {

// The whole program on its command line; `streamer` reaches the streamer unit for the modes
// that need it. Returns the process's exit status.
int main(int argc, char** argv, StreamerLink streamer);

}  // namespace app
