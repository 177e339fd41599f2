/*
 * Loads shared libraries with dlopen and looks up their symbols, throwing dlerror's message on
 * failure; the Deleter closes the handle.
 */
#include <dlfcn.h>

#include <stdexcept>

#include "platform/module.h"

namespace platform {

struct Module {
    void* handle;
};

template <>
void Deleter<Module>::operator()(Module* module) const noexcept {
    dlclose(module->handle);
    delete module;
}

ModulePtr load_module(const std::string& path) {
    // RTLD_NODELETE keeps the library mapped after dlclose, so addresses taken from it stay
    // usable.
    void* handle = dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL | RTLD_NODELETE);
    if (!handle) throw std::runtime_error(dlerror());
    return ModulePtr(new Module{handle});
}

void* module_symbol(const Module& module, const char* symbol) {
    // Clears any earlier error, so that a symbol whose value is null is not taken for a failure.
    dlerror();
    void* address = dlsym(module.handle, symbol);
    if (const char* error = dlerror()) throw std::runtime_error(error);
    return address;
}

}  // namespace platform
