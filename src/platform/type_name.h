// The names of C++ types, for error traces.
#pragma once

#include <string>
#include <typeinfo>

namespace platform {

// The type's name as its source spells it ("std::runtime_error"), where the compiler can tell;
// its mangled name otherwise. Any thread.
std::string type_name(const std::type_info& type);

}  // namespace platform
