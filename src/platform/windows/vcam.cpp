// The virtual camera on Windows: UnityCapture or the OBS virtual camera, chosen by driver name,
// by device name, or OBS first and then UnityCapture.
#include "platform/windows/win32.h"
// After <windows.h>, which it needs.
#include <mmsystem.h>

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

bool filter_registered(const wchar_t* clsid, REGSAM view) {
    const std::wstring path = std::wstring(L"CLSID\\") + clsid + L"\\InprocServer32";
    HKEY key = nullptr;
    if (::RegOpenKeyExW(HKEY_CLASSES_ROOT, path.c_str(), 0, KEY_QUERY_VALUE | view, &key) !=
        ERROR_SUCCESS)
        return false;
    ::RegCloseKey(key);
    return true;
}

}  // namespace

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

// The drivers that can serve `device`, in the order to try them.
std::vector<Driver> candidate_drivers(const std::optional<std::string>& driver,
                                      const std::optional<std::string>& device) {
    if (auto named = driver_named(driver)) return {*named};
    if (device && unity_device_number(*device)) return {Driver::UnityCapture};
    if (device && *device == OBS_DEVICE_NAME) return {Driver::Obs};
    if (device) throw std::invalid_argument("no virtual camera device named " + *device);
    std::vector<Driver> drivers;
    if (obs_installed()) drivers.push_back(Driver::Obs);
    if (unitycapture_installed()) drivers.push_back(Driver::UnityCapture);
    return drivers;
}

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
    if (format != PixelFormat::BGR) throw std::invalid_argument("unsupported pixel format");
    if (width <= 0 || height <= 0) throw std::invalid_argument("frame size must be positive");
    const std::vector<Driver> drivers = candidate_drivers(driver, device);
    if (drivers.empty()) throw std::runtime_error("no virtual camera driver is installed");

    CameraPtr camera(new Camera(fps));
    camera->width = width;
    camera->height = height;
    std::exception_ptr first_error;
    for (Driver d : drivers) {
        try {
            if (d == Driver::Obs) {
                camera->sender.emplace<ObsSender>(width, height, fps);
            } else {
                const int number = device ? *unity_device_number(*device) : 0;
                camera->sender.emplace<UnityCaptureSender>(width, height, number);
            }
            return camera;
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
    camera.reset();
}

}  // namespace platform
