// Ownership of the platform's opaque objects: each backend completes the type and says how one
// is released (see common/owned_impl.h).
#pragma once

#include <memory>

namespace platform {

template <typename T>
struct Deleter {
    void operator()(T* object) const noexcept;
};

template <typename T>
using Owned = std::unique_ptr<T, Deleter<T>>;

}  // namespace platform
