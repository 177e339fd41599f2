// Which of the Windows camera drivers and devices serve a request: the rules of "backend" and
// "device" where two drivers may be installed side by side. Portable, so that every platform's
// tests reach them; the Windows camera gives them what the registry says.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace platform::vcam_choice {

enum class Driver { unitycapture, obs };

// A driver's name as "backend" gives it: "unitycapture", "obs".
const char* driver_name(Driver driver);
// The driver `name` is, exactly as driver_name gives it; none for any other text.
std::optional<Driver> driver_named(std::string_view name);

// The one device of the OBS virtual camera, as consumers list it.
inline constexpr const char* OBS_DEVICE_NAME = "OBS Virtual Camera";
// The UnityCapture filter's devices: 0 to 73.
inline constexpr int UNITY_MAX_DEVICES = 74;

// "Unity Video Capture" for device 0, "Unity Video Capture #(n+1)" for device n.
std::string unity_device_name(int device_number);
// The device number of a device name as unity_device_name() gives it; none for another name.
std::optional<int> unity_device_number(std::string_view name);

struct UnityDevice {
    std::string name;  // as consumers list it
    int number;
};

// What the system has of the drivers.
struct Installed {
    bool obs = false;
    bool unitycapture = false;
    // The UnityCapture devices its installer registered, with the names it gave them.
    std::vector<UnityDevice> unity_devices;
};

// The drivers that can serve a request, in the order to try them, and the UnityCapture device.
struct Choice {
    std::vector<Driver> drivers;  // empty: no driver installed
    UnityDevice unity;
};

// A named device picks its driver: the OBS camera's name OBS, a UnityCapture device's name (a
// registered one's, else a default name) UnityCapture, whatever is installed. Without a device,
// a named driver is the one tried; with neither, OBS first, then UnityCapture, as installed.
// Throws std::invalid_argument for a driver name other than "unitycapture" and "obs", and for a
// device that no driver (or not the one named) has.
Choice choose(const std::optional<std::string>& driver, const std::optional<std::string>& device,
              const Installed& installed);

// Whether a camera could be opened for `driver` (none: either). Never throws.
bool driver_installed(const std::optional<std::string>& driver, const Installed& installed);

}  // namespace platform::vcam_choice
