// One running instance per application folder.
#pragma once

#include <string>

#include "platform/owned.h"

namespace platform {

// A lock that one process at a time may hold; it goes with the process, however that ends.
struct InstanceLock;
using InstanceLockPtr = Owned<InstanceLock>;

// Takes the lock kept in the file at `path` (created when missing), or returns null when another
// process holds it. Child processes do not inherit it. Throws std::system_error. Any thread.
InstanceLockPtr try_lock_instance(const std::string& path);

}  // namespace platform
