// Code loaded at run time from a shared library beside the executable, for what only some modes
// need. Used where the streamer unit is built as a module (Linux).
#pragma once

#include <string>
#include "platform/owned.h"

namespace platform {

struct Module;
using ModulePtr = Owned<Module>;

// Loads the module at `path` with all its symbols resolved now, so a missing one fails here and
// not mid-run. Its code stays mapped after the handle is gone, since threads it started (a thread
// pool, say) may still be in it. Throws std::runtime_error with the loader's message. Any thread.
ModulePtr load_module(const std::string& path);

// The address of the module's `symbol`. Throws std::runtime_error when it has none. Any thread.
void* module_symbol(const Module& module, const char* symbol);

}  // namespace platform
