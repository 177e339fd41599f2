// Child processes on Windows: CreateProcessW without a console window, waited for on the
// process handle, ended with TerminateProcess.
#include "platform/child.h"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <condition_variable>
#include <cwchar>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <thread>

#include "platform/common/environment.h"
#include "platform/windows/win32.h"

namespace platform {

namespace {

// The exit code a child ended by force reports.
constexpr UINT TERMINATED_EXIT_CODE = 1;

// A standard handle the child can inherit, or null when the parent has none.
HANDLE inheritable(DWORD which) {
    HANDLE h = ::GetStdHandle(which);
    if (h == nullptr || h == INVALID_HANDLE_VALUE) return nullptr;
    if (!::SetHandleInformation(h, HANDLE_FLAG_INHERIT, HANDLE_FLAG_INHERIT)) return nullptr;
    return h;
}

void free_environment(wchar_t* block) {
    ::FreeEnvironmentStringsW(block);
}

// This process's environment block with `added` in place of the variables of the same names,
// which match without regard to case. Kept in UTF-16, so that no entry of its own changes.
std::wstring child_environment(const std::vector<std::string>& added) {
    std::vector<std::wstring> wide_added;
    for (const std::string& entry : added) wide_added.push_back(win32::widen(entry));
    const win32::Unique<wchar_t*, free_environment> own(::GetEnvironmentStringsW());
    if (!own) win32::throw_last_error("GetEnvironmentStringsW");
    std::vector<std::wstring_view> own_entries;
    for (const wchar_t* e = own.get(); *e; e += std::wcslen(e) + 1) own_entries.emplace_back(e);
    std::wstring block;
    for (const std::wstring& entry :
         environment::merged(own_entries, wide_added, environment::Names::ascii_case_ignored))
        block.append(entry).push_back(L'\0');
    block.push_back(L'\0');
    return block;
}

}  // namespace

struct Child {
    win32::UniqueHandle process;
    DWORD pid = 0;
};

template <>
void Deleter<Child>::operator()(Child* child) const noexcept {
    if (child->process && ::WaitForSingleObject(child->process.get(), 0) == WAIT_TIMEOUT) {
        ::TerminateProcess(child->process.get(), TERMINATED_EXIT_CODE);
        ::WaitForSingleObject(child->process.get(), INFINITE);
    }
    delete child;
}

ChildHandle spawn_child(const std::vector<std::string>& argv, const std::string& working_dir,
                        const std::vector<std::string>& environment) {
    const std::string command = win32::command_line(argv);
    environment::check_entries(environment);
    const std::wstring program = win32::widen(argv[0]);
    std::wstring command_line = win32::widen(command);
    const std::wstring directory = win32::widen(working_dir);
    std::wstring env_block;
    if (!environment.empty()) env_block = child_environment(environment);

    STARTUPINFOW startup{};
    startup.cb = sizeof startup;
    startup.hStdInput = inheritable(STD_INPUT_HANDLE);
    startup.hStdOutput = inheritable(STD_OUTPUT_HANDLE);
    startup.hStdError = inheritable(STD_ERROR_HANDLE);
    const bool inherit = startup.hStdInput || startup.hStdOutput || startup.hStdError;
    if (inherit) startup.dwFlags = STARTF_USESTDHANDLES;
    ChildHandle child(new Child);
    PROCESS_INFORMATION info{};
    if (!::CreateProcessW(program.c_str(), command_line.data(), nullptr, nullptr, inherit,
                          CREATE_NO_WINDOW | CREATE_UNICODE_ENVIRONMENT,
                          env_block.empty() ? nullptr : env_block.data(),
                          directory.empty() ? nullptr : directory.c_str(), &startup, &info))
        win32::throw_last_error(argv[0]);
    const win32::UniqueHandle thread(info.hThread);
    child->process.reset(info.hProcess);
    child->pid = info.dwProcessId;
    return child;
}

std::optional<int> child_exit_code(Child& child) {
    const DWORD state = ::WaitForSingleObject(child.process.get(), 0);
    if (state == WAIT_TIMEOUT) return std::nullopt;
    if (state != WAIT_OBJECT_0) win32::throw_last_error("WaitForSingleObject");
    DWORD code = 0;
    if (!::GetExitCodeProcess(child.process.get(), &code))
        win32::throw_last_error("GetExitCodeProcess");
    return static_cast<int>(code);
}

bool wait_child(Child& child, double seconds) {
    DWORD ms = 0;
    if (std::isinf(seconds) && seconds > 0)
        ms = INFINITE;
    else if (seconds > 0)
        ms = static_cast<DWORD>(std::min(std::ceil(seconds * 1000), 4294967294.0));
    // A tray thread that stops its child keeps its icon and menu served meanwhile.
    return win32::wait_serving_messages(child.process.get(), ms);
}

void terminate_child(Child& child) {
    if (::TerminateProcess(child.process.get(), TERMINATED_EXIT_CODE)) return;
    const DWORD error = ::GetLastError();
    // A child that has already ended cannot be terminated, and needs not be.
    if (::WaitForSingleObject(child.process.get(), 0) == WAIT_OBJECT_0) return;
    win32::throw_error(error, "TerminateProcess");
}

void kill_child(Child& child) {
    terminate_child(child);
}

int child_pid(const Child& child) {
    return static_cast<int>(child.pid);
}

std::optional<ChildOutput> run_child_output(const std::vector<std::string>& argv,
                                            const std::string& working_dir, double seconds) {
    SECURITY_ATTRIBUTES inherited{sizeof(SECURITY_ATTRIBUTES), nullptr, TRUE};
    HANDLE read_end = nullptr, write_end = nullptr;
    if (!::CreatePipe(&read_end, &write_end, &inherited, 0)) win32::throw_last_error("CreatePipe");
    // What the reader shares with this thread; it outlives a reader left waiting.
    struct Reading {
        win32::UniqueHandle pipe;
        std::mutex lock;
        std::condition_variable done_signal;
        std::string output;
        bool done = false;
    };
    const auto reading = std::make_shared<Reading>();
    reading->pipe.reset(read_end);
    win32::UniqueHandle writing(write_end);
    if (!::SetHandleInformation(read_end, HANDLE_FLAG_INHERIT, 0))
        win32::throw_last_error("SetHandleInformation");

    std::wstring command_line = win32::widen(win32::command_line(argv));
    const std::wstring directory = win32::widen(working_dir);
    STARTUPINFOW startup{};
    startup.cb = sizeof startup;
    startup.dwFlags = STARTF_USESTDHANDLES;
    startup.hStdInput = inheritable(STD_INPUT_HANDLE);
    startup.hStdOutput = write_end;
    startup.hStdError = inheritable(STD_ERROR_HANDLE);
    PROCESS_INFORMATION info{};
    if (!::CreateProcessW(win32::widen(argv.at(0)).c_str(), command_line.data(), nullptr, nullptr,
                          TRUE, CREATE_NO_WINDOW, nullptr,
                          directory.empty() ? nullptr : directory.c_str(), &startup, &info))
        win32::throw_last_error(argv[0]);
    const win32::UniqueHandle thread(info.hThread);
    ChildHandle child(new Child);
    child->process.reset(info.hProcess);
    child->pid = info.dwProcessId;
    writing.reset();

    // An anonymous pipe has no timed read: a reader of its own reads to the end, which comes
    // once the child has ended, unless something the child started still holds the pipe.
    std::thread([reading] {
        char buffer[4096];
        DWORD got = 0;
        while (::ReadFile(reading->pipe.get(), buffer, sizeof buffer, &got, nullptr) && got > 0) {
            const std::lock_guard lock(reading->lock);
            reading->output.append(buffer, got);
        }
        const std::lock_guard lock(reading->lock);
        reading->done = true;
        reading->done_signal.notify_all();
    }).detach();
    const auto deadline = std::chrono::steady_clock::now() +
                          std::chrono::duration_cast<std::chrono::steady_clock::duration>(
                              std::chrono::duration<double>(std::max(0.0, seconds)));
    const auto left =
        std::chrono::ceil<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (::WaitForSingleObject(child->process.get(), static_cast<DWORD>(std::max<long long>(
                                                        0, left.count()))) != WAIT_OBJECT_0)
        return std::nullopt;  // the handle ends it
    std::unique_lock lock(reading->lock);
    if (!reading->done_signal.wait_until(lock, deadline, [&] { return reading->done; }))
        return std::nullopt;
    return ChildOutput{child_exit_code(*child).value_or(-1), reading->output};
}

}  // namespace platform
