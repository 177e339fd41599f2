// The virtual camera on Windows: UnityCapture or the OBS virtual camera, chosen by driver name,
// by device name, or OBS first and then UnityCapture.
#include "platform/windows/win32.h"
// After <windows.h>, which it needs.
#include <mmsystem.h>

#include <algorithm>
#include <cwchar>
#include <exception>
#include <stdexcept>
#include <variant>

#include "platform/vcam.h"
#include "platform/windows/vcam_windows.h"

namespace platform {

namespace vcam_windows {

namespace {

constexpr const wchar_t* UNITYCAPTURE_CLSID_64 = L"{5C2CD55C-92AD-4999-8666-912BD3E70010}";
constexpr const wchar_t* UNITYCAPTURE_CLSID_32 = L"{5C2CD55C-92AD-4999-8666-912BD3E70020}";
constexpr const wchar_t* OBS_CLSID = L"{A3FCE0F5-3493-419F-958A-ABA1250EC20B}";
// The filters' CLSIDs but for their last byte: 0x10 (64-bit) or 0x20 (32-bit) for device 0, that
// plus 1 + n for device n >= 1.
constexpr std::wstring_view UNITYCAPTURE_CLSID_STEM = L"{5C2CD55C-92AD-4999-8666-912BD3E700";
// Where DirectShow lists the video input devices, CLSID_VideoInputDeviceCategory's instances.
constexpr const wchar_t* VIDEO_INPUT_INSTANCES =
    L"CLSID\\{860BB310-5D01-11d0-BD3B-00A0C911CE86}\\Instance";

win32::UniqueKey open_key(HKEY root, const std::wstring& path, REGSAM access) {
    HKEY key = nullptr;
    if (::RegOpenKeyExW(root, path.c_str(), 0, access, &key) != ERROR_SUCCESS) return nullptr;
    return win32::UniqueKey(key);
}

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
    std::wstring text(size / sizeof(wchar_t) + 1, L'\0');
    size = static_cast<DWORD>(text.size() * sizeof(wchar_t));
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
    if (::CompareStringOrdinal(clsid.data(), static_cast<int>(stem), UNITYCAPTURE_CLSID_STEM.data(),
                               static_cast<int>(stem), TRUE) != CSTR_EQUAL)
        return std::nullopt;
    const int high = hex_digit(clsid[stem]), low = hex_digit(clsid[stem + 1]);
    if (high < 0 || low < 0) return std::nullopt;
    const int last = high * 16 + low, first = wow32 ? 0x20 : 0x10;
    if (last == first) return 0;
    const int number = last - first - 1;
    if (number >= 1 && number < UNITY_MAX_DEVICES) return number;
    return std::nullopt;
}

std::vector<UnityDevice> unity_registered_devices() {
    std::vector<UnityDevice> devices;
    for (const bool wow32 : {false, true}) {
        const REGSAM view = wow32 ? KEY_WOW64_32KEY : KEY_WOW64_64KEY;
        const win32::UniqueKey instances =
            open_key(HKEY_CLASSES_ROOT, VIDEO_INPUT_INSTANCES, KEY_ENUMERATE_SUB_KEYS | view);
        if (!instances) continue;
        for (DWORD i = 0;; ++i) {
            wchar_t clsid[64];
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

}  // namespace vcam_windows

namespace {

using namespace vcam_windows;

enum class Driver { UnityCapture, Obs };

std::optional<Driver> driver_named(const std::optional<std::string>& driver) {
    if (!driver) return std::nullopt;
    if (*driver == "unitycapture") return Driver::UnityCapture;
    if (*driver == "obs") return Driver::Obs;
    throw std::invalid_argument("unknown virtual camera driver: " + *driver);
}

// The UnityCapture device a name means: a registered one's (the installer may have given it a
// name of the user's), else a default name's.
std::optional<UnityDevice> unity_device_named(const std::string& name) {
    const std::vector<UnityDevice> registered = unity_registered_devices();
    const auto found = std::find_if(registered.begin(), registered.end(),
                                    [&](const UnityDevice& d) { return d.name == name; });
    if (found != registered.end()) return *found;
    if (const auto number = unity_device_number(name)) return UnityDevice{name, *number};
    return std::nullopt;
}

// The name consumers list for a UnityCapture device.
std::string unity_name_of(int number) {
    for (const UnityDevice& d : unity_registered_devices())
        if (d.number == number) return d.name;
    return unity_device_name(number);
}

// The drivers that can serve `device`, in the order to try them, and the UnityCapture device.
struct Choice {
    std::vector<Driver> drivers;
    UnityDevice unity;
};

Choice choose(const std::optional<std::string>& driver, const std::optional<std::string>& device) {
    const std::optional<Driver> named = driver_named(driver);
    if (device) {
        const bool obs = *device == OBS_DEVICE_NAME;
        const std::optional<UnityDevice> unity = obs ? std::nullopt : unity_device_named(*device);
        if (unity && named != Driver::Obs) return {{Driver::UnityCapture}, *unity};
        if (obs && named != Driver::UnityCapture) return {{Driver::Obs}, {}};
        throw std::invalid_argument("no virtual camera device named " + *device);
    }
    Choice choice{{}, {unity_name_of(0), 0}};
    if (named) {
        choice.drivers = {*named};
        return choice;
    }
    if (obs_installed()) choice.drivers.push_back(Driver::Obs);
    if (unitycapture_installed()) choice.drivers.push_back(Driver::UnityCapture);
    return choice;
}

}  // namespace

bool vcam_windows::obs_chosen(const std::optional<std::string>& driver,
                              const std::optional<std::string>& device) {
    const std::vector<Driver> drivers = choose(driver, device).drivers;
    return !drivers.empty() && drivers.front() == Driver::Obs;
}

namespace {

// Sleeps of a millisecond, not the default 15.6 ms tick, while a camera paces frames.
class TimerResolution {
  public:
    TimerResolution() : _raised(::timeBeginPeriod(1) == TIMERR_NOERROR) {}
    ~TimerResolution() {
        if (_raised) ::timeEndPeriod(1);
    }
    TimerResolution(const TimerResolution&) = delete;
    TimerResolution& operator=(const TimerResolution&) = delete;

  private:
    bool _raised;
};

}  // namespace

struct Camera {
    explicit Camera(double fps) : schedule(fps) {}
    std::variant<std::monostate, UnityCaptureSender, ObsSender> sender;
    int width = 0;
    int height = 0;
    FrameSchedule schedule;
    TimerResolution timer_resolution;
};

void CameraDeleter::operator()(Camera* camera) const noexcept {
    if (auto* obs = std::get_if<ObsSender>(&camera->sender)) {
        try {
            obs->close();
        } catch (...) {  // abandoned: the handles are released below all the same
        }
    }
    delete camera;
}

bool camera_installed(const std::optional<std::string>& driver, const std::optional<std::string>&) {
    if (!driver) return obs_installed() || unitycapture_installed();
    if (*driver == "obs") return obs_installed();
    if (*driver == "unitycapture") return unitycapture_installed();
    return false;
}

CameraPtr open_camera(int width, int height, double fps, PixelFormat format,
                      const std::optional<std::string>& driver,
                      const std::optional<std::string>& device) {
    if (format != PixelFormat::I420) throw std::invalid_argument("unsupported pixel format");
    if (width <= 0 || height <= 0) throw std::invalid_argument("frame size must be positive");
    const Choice choice = choose(driver, device);
    if (choice.drivers.empty()) throw std::runtime_error("no virtual camera driver is installed");

    CameraPtr camera(new Camera(fps));
    camera->width = width;
    camera->height = height;
    std::exception_ptr first_error;
    for (Driver d : choice.drivers) {
        try {
            if (d == Driver::Obs)
                camera->sender.emplace<ObsSender>(width, height, fps);
            else
                camera->sender.emplace<UnityCaptureSender>(width, height, fps, choice.unity.number,
                                                           choice.unity.name);
            return camera;
        } catch (const std::system_error& e) {
            // The OBS camera held by another program may well be the one the partner application
            // shows: going on to UnityCapture would leave it without a picture, unsaid.
            if (d == Driver::Obs && e.code() == std::error_code(ERROR_BUSY, win32::category()))
                throw;
            if (!first_error) first_error = std::current_exception();
        } catch (...) {
            if (!first_error) first_error = std::current_exception();
        }
    }
    std::rethrow_exception(first_error);
}

std::string camera_device(const Camera& camera) {
    return std::visit(
        [](const auto& sender) -> std::string {
            if constexpr (std::is_same_v<std::decay_t<decltype(sender)>, std::monostate>)
                return {};
            else
                return sender.device();
        },
        camera.sender);
}

void send_frame(Camera& camera, const FrameView& frame) {
    if (frame.width != camera.width || frame.height != camera.height)
        throw std::invalid_argument("frame size differs from the camera's");
    std::visit(
        [&](auto& sender) {
            if constexpr (!std::is_same_v<std::decay_t<decltype(sender)>, std::monostate>)
                sender.send(frame);
        },
        camera.sender);
}

void wait_next_frame(Camera& camera) {
    wait_for_frame(camera.schedule);
}

void close_camera(CameraPtr camera) {
    if (auto* obs = std::get_if<ObsSender>(&camera->sender)) obs->close();
    if (auto* unity = std::get_if<UnityCaptureSender>(&camera->sender)) unity->close();
    camera.reset();
}

}  // namespace platform
