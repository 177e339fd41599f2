// Preloaded into the tray by the fault tests (LD_PRELOAD): the process stops itself (SIGSTOP)
// when a save of config.json has written its temporary file and is about to rename it over
// config.json, so that a test can end it at exactly that moment. Every other rename is
// untouched.
#include <dlfcn.h>
#include <signal.h>

#include <cstring>

extern "C" int rename(const char* from, const char* to) {
    using Rename = int (*)(const char*, const char*);
    static const auto real_rename = reinterpret_cast<Rename>(::dlsym(RTLD_NEXT, "rename"));
    if (std::strstr(from, "/config.json.tmp")) ::raise(SIGSTOP);
    return real_rename(from, to);
}
