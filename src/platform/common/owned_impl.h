// For a backend whose object releases what it holds in its own destructor: the deleter of
// platform/owned.h as a plain delete, instantiated with `template struct Deleter<T>;` where T is
// complete.
#pragma once

#include "platform/owned.h"

namespace platform {

template <typename T>
void Deleter<T>::operator()(T* object) const noexcept {
    delete object;
}

}  // namespace platform
