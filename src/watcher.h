// The watcher: starts, stops and restarts the streamer child as the partner application comes
// and goes.
#pragma once

namespace watcher {}  // namespace watcher
