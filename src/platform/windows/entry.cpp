// The Windows entry point: the command line arrives as UTF-16 and goes on as UTF-8.
#include <string>
#include <vector>

#include "platform/entry.h"
#include "platform/windows/win32.h"

int wmain(int argc, wchar_t** argv) {
    std::vector<std::string> args;
    args.reserve(static_cast<size_t>(argc));
    for (int i = 0; i < argc; ++i) args.push_back(platform::win32::narrow(argv[i]));
    std::vector<char*> pointers;
    for (auto& arg : args) pointers.push_back(arg.data());
    pointers.push_back(nullptr);
    return framewarden_main(argc, pointers.data());
}
