// What the Windows registry says of the camera drivers: the tray process asks it too (which
// camera a stream would open), so it lives apart from the senders.
#include <cwchar>

#include "platform/windows/vcam_windows.h"
#include "platform/windows/win32.h"

namespace platform {

namespace vcam_windows {

namespace {

// Device 0's filter CLSIDs, one per registry view; unitycapture_installed looks for each only in
// its own view, and obs_installed looks for the OBS CLSID in both.
constexpr const wchar_t* UNITYCAPTURE_CLSID_64 = L"{5C2CD55C-92AD-4999-8666-912BD3E70010}";
constexpr const wchar_t* UNITYCAPTURE_CLSID_32 = L"{5C2CD55C-92AD-4999-8666-912BD3E70020}";
constexpr const wchar_t* OBS_CLSID = L"{A3FCE0F5-3493-419F-958A-ABA1250EC20B}";
// The filters' CLSIDs but for their last byte: 0x10 (64-bit) or 0x20 (32-bit) for device 0, that
// plus 1 + n for device n >= 1.
constexpr std::wstring_view UNITYCAPTURE_CLSID_STEM = L"{5C2CD55C-92AD-4999-8666-912BD3E700";
// Where DirectShow lists the video input devices, CLSID_VideoInputDeviceCategory's instances.
constexpr const wchar_t* VIDEO_INPUT_INSTANCES =
    L"CLSID\\{860BB310-5D01-11d0-BD3B-00A0C911CE86}\\Instance";

// Any failure, a missing key or denied access alike, yields an empty handle, which callers read as
// absent.
win32::UniqueKey open_key(HKEY root, const std::wstring& path, REGSAM access) {
    HKEY key = nullptr;
    if (::RegOpenKeyExW(root, path.c_str(), 0, access, &key) != ERROR_SUCCESS) return nullptr;
    return win32::UniqueKey(key);
}

// Registered means the InprocServer32 subkey opens in the given view; its value is not read.
bool filter_registered(const wchar_t* clsid, REGSAM view) {
    return open_key(HKEY_CLASSES_ROOT, std::wstring(L"CLSID\\") + clsid + L"\\InprocServer32",
                    KEY_QUERY_VALUE | view) != nullptr;
}

// A REG_SZ value (`name` null: the key's default value); none when missing or of another type.
std::optional<std::wstring> text_value(HKEY root, const std::wstring& path, const wchar_t* name,
                                       REGSAM view) {
    const win32::UniqueKey key = open_key(root, path, KEY_QUERY_VALUE | view);
    if (!key) return std::nullopt;
    DWORD type = 0, size = 0;
    if (::RegQueryValueExW(key.get(), name, nullptr, &type, nullptr, &size) != ERROR_SUCCESS ||
        type != REG_SZ)
        return std::nullopt;
    // The first query only learned the type and byte size; the buffer gets one wchar more than
    // that size holds, so a value stored without its terminator still ends in one. Example: "Cam"
    // with its terminator is 8 bytes, giving 5 wchars and a size of 10.
    std::wstring text(size / sizeof(wchar_t) + 1, L'\0');
    size = static_cast<DWORD>(text.size() * sizeof(wchar_t));
    // The type is checked again, as the value may have changed between the two queries.
    if (::RegQueryValueExW(key.get(), name, nullptr, &type, reinterpret_cast<BYTE*>(text.data()),
                           &size) != ERROR_SUCCESS ||
        type != REG_SZ)
        return std::nullopt;
    text.resize(std::wcslen(text.c_str()));  // stored with or without its terminator
    return text;
}

int hex_digit(wchar_t c) {
    if (c >= L'0' && c <= L'9') return c - L'0';
    if (c >= L'a' && c <= L'f') return c - L'a' + 10;
    if (c >= L'A' && c <= L'F') return c - L'A' + 10;
    return -1;
}

}  // namespace

std::optional<int> unity_clsid_device(std::wstring_view clsid, bool wow32) {
    const std::size_t stem = UNITYCAPTURE_CLSID_STEM.size();
    if (clsid.size() != stem + 3 || clsid.back() != L'}') return std::nullopt;
    // TRUE makes the match ignore case, so a stem with lower-case hex letters matches too.
    if (::CompareStringOrdinal(clsid.data(), static_cast<int>(stem), UNITYCAPTURE_CLSID_STEM.data(),
                               static_cast<int>(stem), TRUE) != CSTR_EQUAL)
        return std::nullopt;
    const int high = hex_digit(clsid[stem]), low = hex_digit(clsid[stem + 1]);
    if (high < 0 || low < 0) return std::nullopt;
    // Example, 64-bit: last byte 0x10 is device 0, and 0x13 gives 0x13 - 0x10 - 1 = 2; 0x11 gives
    // 0 and 0x0F gives -2, neither a device, nor is any number of UNITY_MAX_DEVICES or above.
    const int last = high * 16 + low, first = wow32 ? 0x20 : 0x10;
    if (last == first) return 0;
    const int number = last - first - 1;
    if (number >= 1 && number < UNITY_MAX_DEVICES) return number;
    return std::nullopt;
}

std::vector<UnityDevice> unity_registered_devices() {
    std::vector<UnityDevice> devices;
    // Both views are walked and their entries kept apart, so a device registered in both is listed
    // twice.
    for (const bool wow32 : {false, true}) {
        const REGSAM view = wow32 ? KEY_WOW64_32KEY : KEY_WOW64_64KEY;
        const win32::UniqueKey instances =
            open_key(HKEY_CLASSES_ROOT, VIDEO_INPUT_INSTANCES, KEY_ENUMERATE_SUB_KEYS | view);
        if (!instances) continue;
        for (DWORD i = 0;; ++i) {
            wchar_t clsid[64];
            // In wchars, with room for the terminator; on success RegEnumKeyExW sets it to the
            // name's length without it, which the view passed below relies on.
            DWORD length = static_cast<DWORD>(std::size(clsid));
            const LSTATUS r = ::RegEnumKeyExW(instances.get(), i, clsid, &length, nullptr, nullptr,
                                              nullptr, nullptr);
            if (r == ERROR_NO_MORE_ITEMS) break;
            if (r != ERROR_SUCCESS) continue;  // a name too long for a CLSID
            const std::optional<int> number = unity_clsid_device({clsid, length}, wow32);
            if (!number) continue;
            std::optional<std::wstring> name =
                text_value(HKEY_CLASSES_ROOT, std::wstring(VIDEO_INPUT_INSTANCES) + L"\\" + clsid,
                           L"FriendlyName", view);
            // The FriendlyName under the category comes first, else the CLSID key's default value;
            // a device with neither, or with only empty ones, is left out.
            if (!name || name->empty())
                name =
                    text_value(HKEY_CLASSES_ROOT, std::wstring(L"CLSID\\") + clsid, nullptr, view);
            if (name && !name->empty()) devices.push_back({win32::narrow(*name), *number});
        }
    }
    return devices;
}

bool unitycapture_installed() {
    return filter_registered(UNITYCAPTURE_CLSID_64, KEY_WOW64_64KEY) ||
           filter_registered(UNITYCAPTURE_CLSID_32, KEY_WOW64_32KEY);
}

bool obs_installed() {
    return filter_registered(OBS_CLSID, KEY_WOW64_64KEY) ||
           filter_registered(OBS_CLSID, KEY_WOW64_32KEY);
}

// Without devices, the registry's device instances are not walked at all.
vcam_choice::Installed installed_drivers(bool with_devices) {
    return {obs_installed(), unitycapture_installed(),
            with_devices ? unity_registered_devices() : std::vector<UnityDevice>{}};
}

bool obs_chosen(const std::optional<std::string>& driver,
                const std::optional<std::string>& device) {
    const std::vector<vcam_choice::Driver> drivers =
        vcam_choice::choose(driver, device, installed_drivers(true)).drivers;
    // Only the first driver in the order choose returns counts; an empty list, with no driver
    // usable, gives false.
    return !drivers.empty() && drivers.front() == vcam_choice::Driver::obs;
}

}  // namespace vcam_windows

}  // namespace platform
