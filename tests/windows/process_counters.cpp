// process_counters: what Windows counts of other processes, for the soak and the long-stream
// bench: their handles, USER and GDI objects, private bytes, working set and threads.
//
//   process_counters TEXT           one line per process whose image path holds TEXT (any
//                                   case): pid parent handles user gdi private working_set
//                                   threads path
//   process_counters --handles PID  one line per handle of PID: value, type, name
//
// Memory in bytes. The handles are counted in the system's handle table, which Wine keeps,
// whereas its GetProcessHandleCount answers 0 for every process. A counter the system does not
// report is "-": Wine's GetGuiResources is a stub that fails with ERROR_CALL_NOT_IMPLEMENTED,
// and Wine's private bytes are its swap usage, 0 without swap. A process gone between the
// snapshot and the reading is left out. Exit status: 0 (also when nothing matched), 2 usage,
// 3 no snapshot or no handle table.
#ifndef UNICODE
#define UNICODE
#endif
#include <windows.h>
// After <windows.h>, which they need.
#include <psapi.h>
#include <tlhelp32.h>

#include <winternl.h>

#include <cstdio>
#include <cwchar>
#include <cwctype>
#include <map>
#include <string>
#include <vector>

namespace {

// SystemExtendedHandleInformation's layout, which mingw-w64's headers do not declare.
constexpr ULONG EXTENDED_HANDLE_INFORMATION = 64;
struct HandleEntry {
    PVOID object;
    ULONG_PTR process_id;
    ULONG_PTR handle;
    ULONG access;
    USHORT back_trace_index;
    USHORT type_index;
    ULONG attributes;
    ULONG reserved;
};
struct HandleTable {
    ULONG_PTR count;
    ULONG_PTR reserved;
    HandleEntry entries[1];
};

using QuerySystemInformation = NTSTATUS(WINAPI*)(ULONG, PVOID, ULONG, PULONG);

// The system's handle table, every process's handles; false when it cannot be read.
bool read_handle_table(std::vector<HandleEntry>& entries) {
    const auto query = reinterpret_cast<QuerySystemInformation>(reinterpret_cast<void*>(
        GetProcAddress(GetModuleHandleW(L"ntdll.dll"), "NtQuerySystemInformation")));
    if (!query) return false;
    constexpr auto TOO_SMALL = static_cast<NTSTATUS>(0xC0000004L);
    std::vector<char> buffer(1 << 20);
    NTSTATUS status;
    ULONG needed = 0;
    while ((status = query(EXTENDED_HANDLE_INFORMATION, buffer.data(),
                           static_cast<ULONG>(buffer.size()), &needed)) == TOO_SMALL &&
           buffer.size() < (1u << 30))
        buffer.resize(buffer.size() * 2);
    if (status < 0) return false;
    const auto* table = reinterpret_cast<const HandleTable*>(buffer.data());
    entries.assign(table->entries, table->entries + table->count);
    return true;
}

void print_utf8(const std::wstring& line) {
    // Through the console as UTF-8, whatever the code page.
    const int n = WideCharToMultiByte(CP_UTF8, 0, line.c_str(), static_cast<int>(line.size()),
                                      nullptr, 0, nullptr, nullptr);
    std::string text(static_cast<size_t>(n), '\0');
    WideCharToMultiByte(CP_UTF8, 0, line.c_str(), static_cast<int>(line.size()), text.data(), n,
                        nullptr, nullptr);
    std::fwrite(text.data(), 1, text.size(), stdout);
}

using QueryObject = NTSTATUS(WINAPI*)(HANDLE, ULONG, PVOID, ULONG, PULONG);

// The type (0) or name (1) NtQueryObject gives of a handle of ours; "?" when it gives none.
std::wstring object_text(QueryObject query, HANDLE handle, ULONG kind) {
    std::vector<char> buffer(65536);
    ULONG needed = 0;
    if (query(handle, kind == 0 ? 2 : 1, buffer.data(), static_cast<ULONG>(buffer.size()),
              &needed) < 0)
        return L"?";
    const auto* text = reinterpret_cast<const UNICODE_STRING*>(buffer.data());
    return text->Buffer ? std::wstring(text->Buffer, text->Length / sizeof(wchar_t)) : L"";
}

// One line per handle of `pid`: its value, the object's type and name.
int list_handles(DWORD pid) {
    std::vector<HandleEntry> entries;
    if (!read_handle_table(entries)) {
        std::fputs("process_counters: no handle table\n", stderr);
        return 3;
    }
    HANDLE process = OpenProcess(PROCESS_DUP_HANDLE, FALSE, pid);
    if (!process) {
        std::fprintf(stderr, "process_counters: no process %lu (error %lu)\n", pid, GetLastError());
        return 3;
    }
    const auto query = reinterpret_cast<QueryObject>(
        reinterpret_cast<void*>(GetProcAddress(GetModuleHandleW(L"ntdll.dll"), "NtQueryObject")));
    for (const HandleEntry& entry : entries) {
        if (entry.process_id != pid) continue;
        std::wstring type = L"?", name;
        HANDLE copy = nullptr;
        if (query && DuplicateHandle(process, reinterpret_cast<HANDLE>(entry.handle),
                                     GetCurrentProcess(), &copy, 0, FALSE, DUPLICATE_SAME_ACCESS)) {
            type = object_text(query, copy, 0);
            name = object_text(query, copy, 1);
            CloseHandle(copy);
        }
        print_utf8(std::to_wstring(entry.handle) + L" " + type + L" " + name + L"\n");
    }
    CloseHandle(process);
    std::fflush(stdout);
    return 0;
}

// Every process's open handles, by process id; false when the table cannot be read.
bool handles_by_process(std::map<ULONG_PTR, unsigned>& counts) {
    std::vector<HandleEntry> entries;
    if (!read_handle_table(entries)) return false;
    for (const HandleEntry& entry : entries) ++counts[entry.process_id];
    return true;
}

std::wstring lower(std::wstring text) {
    for (auto& c : text) c = static_cast<wchar_t>(std::towlower(c));
    return text;
}

std::wstring image_path(HANDLE process) {
    wchar_t path[32768];
    DWORD size = sizeof path / sizeof path[0];
    return QueryFullProcessImageNameW(process, 0, path, &size) ? std::wstring(path, size)
                                                               : std::wstring();
}

// The counter as text, "-" when the system does not count it.
std::wstring gui_objects(HANDLE process, DWORD kind) {
    SetLastError(ERROR_SUCCESS);
    const DWORD count = GetGuiResources(process, kind);
    if (count == 0 && GetLastError() != ERROR_SUCCESS) return L"-";
    return std::to_wstring(count);
}

void print_counters(const PROCESSENTRY32W& entry, const std::wstring& wanted,
                    const std::map<ULONG_PTR, unsigned>& handles) {
    HANDLE process =
        OpenProcess(PROCESS_QUERY_INFORMATION | PROCESS_VM_READ, FALSE, entry.th32ProcessID);
    if (!process) return;
    const std::wstring path = image_path(process);
    if (!path.empty() && lower(path).find(wanted) != std::wstring::npos) {
        PROCESS_MEMORY_COUNTERS_EX memory{};
        memory.cb = sizeof memory;
        const bool have_memory = GetProcessMemoryInfo(
            process, reinterpret_cast<PROCESS_MEMORY_COUNTERS*>(&memory), sizeof memory);
        const std::wstring private_bytes =
            have_memory && memory.PrivateUsage != 0 ? std::to_wstring(memory.PrivateUsage) : L"-";
        const auto open = handles.find(entry.th32ProcessID);
        const std::wstring working_set =
            have_memory ? std::to_wstring(memory.WorkingSetSize) : L"-";
        std::wstring line = std::to_wstring(entry.th32ProcessID) + L" " +
                            std::to_wstring(entry.th32ParentProcessID) + L" " +
                            std::to_wstring(open == handles.end() ? 0 : open->second) + L" " +
                            gui_objects(process, GR_USEROBJECTS) + L" " +
                            gui_objects(process, GR_GDIOBJECTS) + L" " + private_bytes + L" " +
                            working_set + L" " + std::to_wstring(entry.cntThreads) + L" " + path +
                            L"\n";
        print_utf8(line);
    }
    CloseHandle(process);
}

}  // namespace

int wmain(int argc, wchar_t** argv) {
    if (argc == 3 && std::wcscmp(argv[1], L"--handles") == 0)
        return list_handles(static_cast<DWORD>(std::wcstoul(argv[2], nullptr, 10)));
    if (argc != 2) {
        std::fputs("usage: process_counters TEXT | --handles PID\n", stderr);
        return 2;
    }
    const std::wstring wanted = lower(argv[1]);
    std::map<ULONG_PTR, unsigned> handles;
    if (!handles_by_process(handles)) {
        std::fputs("process_counters: no handle table\n", stderr);
        return 3;
    }
    HANDLE snapshot = CreateToolhelp32Snapshot(TH32CS_SNAPPROCESS, 0);
    if (snapshot == INVALID_HANDLE_VALUE) {
        std::fprintf(stderr, "process_counters: no process snapshot (error %lu)\n", GetLastError());
        return 3;
    }
    PROCESSENTRY32W entry{};
    entry.dwSize = sizeof entry;
    for (BOOL more = Process32FirstW(snapshot, &entry); more;
         more = Process32NextW(snapshot, &entry))
        print_counters(entry, wanted, handles);
    CloseHandle(snapshot);
    std::fflush(stdout);
    return 0;
}
