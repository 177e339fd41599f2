// sleeper: the stand-in partner application of the Windows soak, copied under the keyword's name.
//
//   sleeper SECONDS   waits that long (at most a day), then exits with 0; 2 on bad arguments
#include <windows.h>

#include <cstdio>
#include <cstdlib>

int main(int argc, char** argv) {
    char* end = nullptr;
    const long seconds = argc == 2 ? std::strtol(argv[1], &end, 10) : -1;
    if (seconds < 0 || seconds > 86400 || !end || *end) {
        std::fputs("usage: sleeper SECONDS\n", stderr);
        return 2;
    }
    ::Sleep(static_cast<DWORD>(seconds) * 1000);
    return 0;
}
