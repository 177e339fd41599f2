/*
 * Converts text between UTF-8 and UTF-16, turns Win32 error codes into std::system_error, holds
 * COM initialisation for a scope, waits on a handle while serving the thread's window messages,
 * and builds process command lines. Each conversion calls the API twice: first with no buffer to
 * learn the length, then into a string of exactly that size. The error category's message() goes
 * through error_message, which goes through narrow, so every failure text reaches callers as
 * UTF-8.
 */
#include "platform/windows/win32.h"

// After <windows.h>, which it needs.
#include <objbase.h>

#include <climits>
#include <stdexcept>

namespace platform::win32 {

namespace {

// The Win32 conversion calls take lengths as int, so a larger size would wrap negative; it is
// refused with std::length_error before any call.
int checked_length(size_t size) {
    if (size > static_cast<size_t>(INT_MAX)) throw std::length_error("text too long");
    return static_cast<int>(size);
}

// message() casts the int back to DWORD, so an HRESULT stored as a negative int reaches
// FormatMessageW with its original bits.
class Win32Category : public std::error_category {
  public:
    const char* name() const noexcept override { return "win32"; }
    std::string message(int code) const override { return error_message(static_cast<DWORD>(code)); }
};

}  // namespace

std::wstring widen(std::string_view utf8) {
    // A zero length makes the conversion call fail, so empty input is answered without calling it.
    if (utf8.empty()) return {};
    const int in = checked_length(utf8.size());
    // With an explicit length rather than -1, no terminator is counted: "héllo" (6 bytes) gives n
    // = 5 UTF-16 units.
    const int n = ::MultiByteToWideChar(CP_UTF8, 0, utf8.data(), in, nullptr, 0);
    if (n <= 0) throw_last_error("MultiByteToWideChar");
    // std::wstring keeps its own terminator past size(), so a string of exactly n units can be
    // written in place.
    std::wstring out(static_cast<size_t>(n), L'\0');
    ::MultiByteToWideChar(CP_UTF8, 0, utf8.data(), in, out.data(), n);
    return out;
}

std::string narrow(std::wstring_view wide) {
    if (wide.empty()) return {};
    const int in = checked_length(wide.size());
    // The same sizing pass in the other direction: L"é" gives n = 2 bytes.
    const int n = ::WideCharToMultiByte(CP_UTF8, 0, wide.data(), in, nullptr, 0, nullptr, nullptr);
    if (n <= 0) throw_last_error("WideCharToMultiByte");
    std::string out(static_cast<size_t>(n), '\0');
    ::WideCharToMultiByte(CP_UTF8, 0, wide.data(), in, out.data(), n, nullptr, nullptr);
    return out;
}

std::string error_message(DWORD code) {
    wchar_t* buffer = nullptr;
    // ALLOCATE_BUFFER makes the system allocate the text and store its pointer through &buffer,
    // hence the cast; IGNORE_INSERTS leaves placeholders literal, since no arguments are passed.
    const DWORD n = ::FormatMessageW(
        FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS,
        nullptr, code, 0, reinterpret_cast<wchar_t*>(&buffer), 0, nullptr);
    // The text is copied out first so the system buffer can be freed before any trimming or
    // conversion.
    std::wstring text = n > 0 && buffer ? std::wstring(buffer, n) : std::wstring();
    if (buffer) ::LocalFree(buffer);
    // System messages end in "\r\n", sometimes after a space: "Access is denied.\r\n" becomes
    // "Access is denied.".
    while (!text.empty() && (text.back() == L'\r' || text.back() == L'\n' || text.back() == L' '))
        text.pop_back();
    // A code with no system text, say 123456, gives "error 123456".
    if (text.empty()) return "error " + std::to_string(code);
    return narrow(text);
}

const std::error_category& category() {
    // One function-local static, built once in a thread-safe way, so every error thrown here
    // compares equal to category().
    static const Win32Category instance;
    return instance;
}

void throw_error(DWORD code, const std::string& what) {
    throw std::system_error(static_cast<int>(code), category(), what);
}

void free_task_memory(void* memory) {
    ::CoTaskMemFree(memory);
}

void throw_last_error(const std::string& what) {
    // Reads the thread's last error at this moment, so it must follow the failing call with no
    // other Win32 call in between.
    throw_error(::GetLastError(), what);
}

ComApartment::ComApartment() {
    const HRESULT result =
        ::CoInitializeEx(nullptr, COINIT_APARTMENTTHREADED | COINIT_DISABLE_OLE1DDE);
    // S_FALSE: already in this apartment, which still wants its CoUninitialize.
    if (FAILED(result)) throw_error(static_cast<DWORD>(result), "CoInitializeEx");
}

ComApartment::~ComApartment() {
    ::CoUninitialize();
}

ComUse::ComUse() {
    const HRESULT result = ::CoInitializeEx(nullptr, COINIT_MULTITHREADED);
    // RPC_E_CHANGED_MODE: the thread is in a single-threaded apartment already, which serves.
    if (result == RPC_E_CHANGED_MODE) return;
    // RPC_E_CHANGED_MODE has already returned, leaving _initialised false, so the destructor owes
    // nothing for a thread that kept its own apartment.
    if (FAILED(result)) throw_error(static_cast<DWORD>(result), "CoInitializeEx");
    _initialised = true;
}

ComUse::~ComUse() {
    if (_initialised) ::CoUninitialize();
}

bool wait_serving_messages(HANDLE handle, DWORD ms) {
    // GetTickCount64 does not wrap, so subtracting start stays correct however long the wait runs.
    const ULONGLONG start = ::GetTickCount64();
    const auto remaining = [&]() -> DWORD {
        if (ms == INFINITE) return INFINITE;
        const ULONGLONG spent = ::GetTickCount64() - start;
        // Clamped rather than subtracted blindly: ms = 500 and spent = 620 give 0, not a huge
        // wrapped DWORD.
        return spent >= ms ? 0 : static_cast<DWORD>(ms - spent);
    };
    for (;;) {
        // MWMO_INPUTAVAILABLE also wakes for input already in the queue, which nested dispatching
        // may have seen without removing; without it the wait could sleep while messages are
        // pending.
        const DWORD state = ::MsgWaitForMultipleObjectsEx(1, &handle, remaining(), QS_ALLINPUT,
                                                          MWMO_INPUTAVAILABLE);
        if (state == WAIT_OBJECT_0) return true;
        if (state == WAIT_TIMEOUT) return false;
        // Only WAIT_OBJECT_0 + 1, meaning messages are waiting, goes on to dispatching; any other
        // state throws.
        if (state != WAIT_OBJECT_0 + 1) throw_last_error("MsgWaitForMultipleObjectsEx");
        MSG message;
        // Drains the whole queue before waiting again; dispatched window procedures may run nested
        // code, including modal loops.
        while (::PeekMessageW(&message, nullptr, 0, 0, PM_REMOVE)) {
            if (message.message == WM_QUIT) {
                // Meant for the thread's own loop: left for it, and no more serving here.
                ::PostQuitMessage(static_cast<int>(message.wParam));
                // After re-posting the quit, the rest of the time is spent waiting without serving
                // messages, so the re-posted quit cannot be picked up here again.
                const DWORD last = ::WaitForSingleObject(handle, remaining());
                if (last == WAIT_FAILED) throw_last_error("WaitForSingleObject");
                return last == WAIT_OBJECT_0;
            }
            ::TranslateMessage(&message);
            ::DispatchMessageW(&message);
        }
        // A steady flow of messages must not stretch the wait past its time.
        if (remaining() == 0) {
            // For example, with ms = 100 and messages arriving every few milliseconds, each pass
            // dispatches; once no time is left, a zero-timeout check gives the answer.
            const DWORD last = ::WaitForSingleObject(handle, 0);
            if (last == WAIT_FAILED) throw_last_error("WaitForSingleObject");
            return last == WAIT_OBJECT_0;
        }
    }
}

std::string quote_argument(std::string_view arg) {
    // An argument with no blank or quote goes out unchanged; an empty one must be quoted as "" or
    // it would vanish from the command line.
    if (!arg.empty() && arg.find_first_of(" \t\n\v\"") == std::string_view::npos)
        return std::string(arg);
    std::string out = "\"";
    size_t backslashes = 0;
    for (char c : arg) {
        if (c == '\\') {
            // Backslashes are only counted here, because how many to write depends on whether a
            // quote follows.
            ++backslashes;
            continue;
        }
        // Backslashes are literal unless a quote follows them.
        out.append(c == '"' ? backslashes * 2 + 1 : backslashes, '\\');
        backslashes = 0;
        out += c;
    }
    out.append(backslashes * 2, '\\');  // before the closing quote
    out += '"';
    return out;
}

std::string command_line(const std::vector<std::string>& argv) {
    if (argv.empty()) throw std::invalid_argument("no program to start");
    // The program path is read up to the next quote with no escapes, so a quote inside it cannot
    // be expressed.
    if (argv[0].find('"') != std::string::npos)
        throw std::invalid_argument("a program path cannot hold a quote");
    std::string command = "\"" + argv[0] + "\"";
    for (size_t i = 1; i < argv.size(); ++i) command += " " + quote_argument(argv[i]);
    return command;
}

}  // namespace platform::win32
