// Preloaded into the tray by the fault tests (LD_PRELOAD): the process stops itself (SIGSTOP)
// when a save has written its temporary file and is about to rename it over the saved file, so
// that a test can end it at exactly that moment. The save is that of config.json, or of the file
// whose temporary file's path holds $FW_PAUSE_AT_SAVE ("/Framewarden.desktop.tmp": the logon
// entry's). Every other rename is untouched.
#include <dlfcn.h>
#include <signal.h>

#include <cstdlib>
#include <cstring>

extern "C" int rename(const char* from, const char* to) {
    using Rename = int (*)(const char*, const char*);
    static const auto real_rename = reinterpret_cast<Rename>(::dlsym(RTLD_NEXT, "rename"));
    static const char* const marker = [] {
        const char* chosen = std::getenv("FW_PAUSE_AT_SAVE");
        return chosen && *chosen ? chosen : "/config.json.tmp";
    }();
    if (std::strstr(from, marker)) ::raise(SIGSTOP);
    return real_rename(from, to);
}
