// Both toolchains (GCC on Linux, mingw-w64's GCC for Windows) use the Itanium C++ ABI.
#include "platform/type_name.h"

#include <cxxabi.h>

#include <cstdlib>
#include <memory>

namespace platform {

std::string type_name(const std::type_info& type) {
    int status = 0;
    const std::unique_ptr<char, decltype(&std::free)> demangled(
        abi::__cxa_demangle(type.name(), nullptr, nullptr, &status), &std::free);
    if (status == 0 && demangled) return demangled.get();
    return type.name();
}

}  // namespace platform
