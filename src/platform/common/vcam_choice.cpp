/*
 * Maps a request's driver and device names onto the virtual camera drivers and the UnityCapture
 * device to open. Names convert both ways: driver values to text and back, and UnityCapture device
 * numbers to and from their default names. choose() first validates the driver text. Then either a
 * device name decides the driver, or the installed drivers come back in trying order with device
 * 0. In every lookup, device names registered in Installed take precedence over default names.
 */
#include "platform/common/vcam_choice.h"

#include <algorithm>
#include <charconv>
#include <stdexcept>
#include <system_error>

namespace platform::vcam_choice {

namespace {

constexpr std::string_view DEVICE_BASE_NAME = "Unity Video Capture";

// Unknown driver text throws here, so choose() rejects a bad backend even when a device name would
// have settled the choice.
std::optional<Driver> driver_asked(const std::optional<std::string>& driver) {
    if (!driver) return std::nullopt;
    if (const auto named = driver_named(*driver)) return named;
    throw std::invalid_argument("unknown virtual camera driver: " + *driver);
}

// The UnityCapture device a name means: a registered one's (the installer may have given it a
// name of the user's), else a default name's.
std::optional<UnityDevice> unity_device_named(const std::string& name, const Installed& installed) {
    const auto& registered = installed.unity_devices;
    // A registered name wins over a default one, so a renamed device keeps its number; with
    // duplicate names the first registered entry is taken.
    const auto found = std::find_if(registered.begin(), registered.end(),
                                    [&](const UnityDevice& d) { return d.name == name; });
    if (found != registered.end()) return *found;
    // An unregistered default name still counts: "Unity Video Capture #3" yields device 2 even
    // when the installer listed nothing.
    if (const auto number = unity_device_number(name)) return UnityDevice{name, *number};
    return std::nullopt;
}

// The name consumers list for a UnityCapture device.
std::string unity_name_of(int number, const Installed& installed) {
    // The first registered entry with that number gives the name; otherwise the default one, e.g.
    // "Unity Video Capture" for device 0.
    for (const UnityDevice& d : installed.unity_devices)
        if (d.number == number) return d.name;
    return unity_device_name(number);
}

}  // namespace

const char* driver_name(Driver driver) {
    // Any value but obs falls through to "unitycapture", so every enum value gets a name.
    switch (driver) {
        case Driver::obs:
            return "obs";
        case Driver::unitycapture:
            break;
    }
    return "unitycapture";
}

std::optional<Driver> driver_named(std::string_view name) {
    // Exact, case-sensitive match against driver_name's texts, so "OBS" gives none.
    for (const Driver driver : {Driver::unitycapture, Driver::obs})
        if (name == driver_name(driver)) return driver;
    return std::nullopt;
}

std::string unity_device_name(int device_number) {
    std::string name(DEVICE_BASE_NAME);
    // The shown number is one past the device number: device 1 becomes "Unity Video Capture #2".
    if (device_number >= 1) name += " #" + std::to_string(device_number + 1);
    return name;
}

std::optional<int> unity_device_number(std::string_view name) {
    if (!name.starts_with(DEVICE_BASE_NAME)) return std::nullopt;
    name.remove_prefix(DEVICE_BASE_NAME.size());
    if (name.empty()) return 0;
    if (!name.starts_with(" #")) return std::nullopt;
    name.remove_prefix(2);
    int shown = 0;
    // The rest must be a whole decimal number: trailing text fails the end check, and a negative
    // one fails the range check below.
    const auto [end, ec] = std::from_chars(name.data(), name.data() + name.size(), shown);
    if (ec != std::errc() || end != name.data() + name.size()) return std::nullopt;
    // "#1" is never shown: device 0 has the bare name.
    if (shown < 2 || shown > UNITY_MAX_DEVICES) return std::nullopt;
    // E.g. "#74" gives device 73, the last of UNITY_MAX_DEVICES.
    return shown - 1;
}

Choice choose(const std::optional<std::string>& driver, const std::optional<std::string>& device,
              const Installed& installed) {
    const std::optional<Driver> named = driver_asked(driver);
    if (device) {
        // The OBS device name never goes through the UnityCapture lookup, even if a registered
        // device carried that name.
        const bool obs = *device == OBS_DEVICE_NAME;
        const std::optional<UnityDevice> unity =
            obs ? std::nullopt : unity_device_named(*device, installed);
        // A nullopt driver compares unequal to both drivers, so with no driver named either device
        // match is accepted; the installed flags are not consulted on this path.
        if (unity && named != Driver::obs) return {{Driver::unitycapture}, *unity};
        if (obs && named != Driver::unitycapture) return {{Driver::obs}, {}};
        throw std::invalid_argument("no virtual camera device named " + *device);
    }
    // Without a device the UnityCapture device is always 0, under its registered name if it has
    // one; the driver list may stay empty.
    Choice choice{{}, {unity_name_of(0, installed), 0}};
    if (named) {
        choice.drivers = {*named};
        return choice;
    }
    // OBS goes before UnityCapture when both are installed.
    if (installed.obs) choice.drivers.push_back(Driver::obs);
    if (installed.unitycapture) choice.drivers.push_back(Driver::unitycapture);
    return choice;
}

bool driver_installed(const std::optional<std::string>& driver, const Installed& installed) {
    if (!driver) return installed.obs || installed.unitycapture;
    const std::optional<Driver> named = driver_named(*driver);
    // Unknown text yields false rather than throwing, unlike choose().
    if (!named) return false;
    return *named == Driver::obs ? installed.obs : installed.unitycapture;
}

}  // namespace platform::vcam_choice
