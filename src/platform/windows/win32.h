// Shared by the Windows platform files: UTF-8 <-> UTF-16, the OS's own error texts, handle
// ownership. Wide strings never leave src/platform/windows/.
#pragma once

#ifndef WIN32_LEAN_AND_MEAN
#define WIN32_LEAN_AND_MEAN
#endif
#ifndef NOMINMAX
#define NOMINMAX
#endif
#include <windows.h>

#include <memory>
#include <string>
#include <string_view>
#include <system_error>
#include <type_traits>
#include <vector>

namespace platform::win32 {

// UTF-16 of UTF-8 text; invalid sequences become U+FFFD.
std::wstring widen(std::string_view utf8);
// UTF-8 of UTF-16 text; unpaired surrogates become U+FFFD.
std::string narrow(std::wstring_view wide);

// The system's message for a Win32 error code, line ends trimmed; "error N" when it has none.
std::string error_message(DWORD code);

// The category whose message() is error_message(), for std::system_error.
const std::error_category& category();

// Throws std::system_error("what: <the system's message>") for `code`.
[[noreturn]] void throw_error(DWORD code, const std::string& what);
// The same for GetLastError().
[[noreturn]] void throw_last_error(const std::string& what);

// One argument as the Microsoft C runtime's command-line parser reads it back: quoted when it is
// empty or holds a space, tab or quote, with backslashes doubled before a quote.
std::string quote_argument(std::string_view arg);
// The command line of `argv` (program path first) as CreateProcessW and the Run key take it: the
// program path always quoted, which it reads up to the next quote without escapes, then each
// argument by quote_argument. Throws std::invalid_argument for no program or a program path
// that holds a quote.
std::string command_line(const std::vector<std::string>& argv);

// The calling thread in a single-threaded COM apartment for as long as this lives, as the shell's
// dialogs and calls want it. Throws std::system_error when the thread is already in another
// apartment.
class ComApartment {
  public:
    ComApartment();
    ~ComApartment();
    ComApartment(const ComApartment&) = delete;
    ComApartment& operator=(const ComApartment&) = delete;
};

// The calling thread in COM for as long as this lives: in the apartment it is already in, else
// in the multithreaded one (for objects, such as the sound devices', that work in either). Throws
// std::system_error when COM cannot start.
class ComUse {
  public:
    ComUse();
    ~ComUse();
    ComUse(const ComUse&) = delete;
    ComUse& operator=(const ComUse&) = delete;

  private:
    bool _initialised = false;
};

// Waits up to `ms` milliseconds (INFINITE: no limit) for `handle` to be signalled, dispatching
// the calling thread's window messages meanwhile, so its windows stay served and their
// procedures may run nested in the wait (a modal loop one of them enters, such as a menu, holds
// the wait until it returns). Returns whether the handle was signalled. Throws std::system_error.
bool wait_serving_messages(HANDLE handle, DWORD ms);

// The one owner of a system object: `release` (a function of the object) runs when it goes out
// of scope, never for null.
template <auto release>
struct Releaser {
    template <typename Object>
    void operator()(Object object) const noexcept {
        release(object);
    }
};
template <typename Object, auto release>
using Unique = std::unique_ptr<std::remove_pointer_t<Object>, Releaser<release>>;

inline void close_key(HKEY key) {
    ::RegCloseKey(key);
}
// INVALID_HANDLE_VALUE holds nothing either.
inline void close_handle(HANDLE handle) {
    if (handle != INVALID_HANDLE_VALUE) ::CloseHandle(handle);
}
// CoTaskMemFree.
void free_task_memory(void* memory);

// A registry key closed when it goes out of scope.
using UniqueKey = Unique<HKEY, close_key>;
// A kernel handle closed when it goes out of scope.
using UniqueHandle = Unique<HANDLE, close_handle>;
// Memory the shell or COM allocated for the caller, freed when it goes out of scope.
template <typename T>
using TaskMemory = Unique<T*, free_task_memory>;

}  // namespace platform::win32
