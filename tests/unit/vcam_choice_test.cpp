/*
 * Tests platform::vcam_choice::choose, which takes an optional driver name, an optional device
 * name and what is installed, and gives the ordered list of drivers to try plus the UnityCapture
 * device name and number to use. It also tests driver_installed. An Installed value holds an OBS
 * flag, a UnityCapture flag and the UnityCapture devices registered under their names and numbers.
 * Devices that belong to no driver, or to a driver other than the one named, are refused with
 * std::invalid_argument.
 */
#include "platform/common/vcam_choice.h"

#include <gtest/gtest.h>

#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

namespace {

using platform::vcam_choice::choose;
using platform::vcam_choice::Driver;
using platform::vcam_choice::driver_installed;
using platform::vcam_choice::Installed;

// Unity device 2 is registered under a name of its own, which lets a device name pick its number.
const Installed BOTH{true, true, {{"Unity Video Capture", 0}, {"My Studio Cam", 2}}};
const Installed OBS_ONLY{true, false, {}};
const Installed UNITY_ONLY{false, true, {{"Unity Video Capture", 0}}};
const Installed NONE{false, false, {}};

TEST(CameraChoice, DriversInTheirOrderAndTheUnityDeviceMeant) {
    const struct {
        std::optional<std::string> driver, device;
        Installed installed;
        std::vector<Driver> drivers;
        std::string unity_name;
        int unity_number;
    } cases[] = {
        // "auto": OBS first, then UnityCapture, as installed.
        {std::nullopt,
         std::nullopt,
         BOTH,
         {Driver::obs, Driver::unitycapture},
         "Unity Video Capture",
         0},
        {std::nullopt, std::nullopt, OBS_ONLY, {Driver::obs}, "Unity Video Capture", 0},
        {std::nullopt, std::nullopt, UNITY_ONLY, {Driver::unitycapture}, "Unity Video Capture", 0},
        {std::nullopt, std::nullopt, NONE, {}, "Unity Video Capture", 0},
        // A named driver is tried whatever the registry says.
        {"obs", std::nullopt, NONE, {Driver::obs}, "Unity Video Capture", 0},
        {"unitycapture", std::nullopt, NONE, {Driver::unitycapture}, "Unity Video Capture", 0},
        // Device 0 under the name its installer gave it.
        {std::nullopt,
         std::nullopt,
         Installed{false, true, {{"Studio", 0}}},
         {Driver::unitycapture},
         "Studio",
         0},
        // A device picks its driver: a registered name, a default name, the OBS camera.
        {std::nullopt, "My Studio Cam", BOTH, {Driver::unitycapture}, "My Studio Cam", 2},
        {std::nullopt,
         "Unity Video Capture #4",
         NONE,
         {Driver::unitycapture},
         "Unity Video Capture #4",
         3},
        {"unitycapture",
         "Unity Video Capture #4",
         BOTH,
         {Driver::unitycapture},
         "Unity Video Capture #4",
         3},
        {std::nullopt, "OBS Virtual Camera", NONE, {Driver::obs}, "", 0},
        {"obs", "OBS Virtual Camera", BOTH, {Driver::obs}, "", 0},
    };
    for (const auto& c : cases) {
        // Nothing is installed in most refused lookups of the next test, so a wrong pick shows as
        // a throw there rather than as a list here.
        const auto choice = choose(c.driver, c.device, c.installed);
        const std::string what = c.driver.value_or("-") + " " + c.device.value_or("-");
        EXPECT_EQ(choice.drivers, c.drivers) << what;
        EXPECT_EQ(choice.unity.name, c.unity_name) << what;
        EXPECT_EQ(choice.unity.number, c.unity_number) << what;
    }
}

TEST(CameraChoice, UnknownDriversAndDevicesNoDriverHasAreRefused) {
    const struct {
        std::optional<std::string> driver, device;
    } refused[] = {
        {std::nullopt, "Webcam"},
        {"dshow", std::nullopt},
        {"OBS", std::nullopt},  // names come lowered by the settings
        // a device of another driver than the one asked for, or of none
        {"unitycapture", "OBS Virtual Camera"},
        {"obs", "Unity Video Capture"},
        {"obs", "My Studio Cam"},
        {"unitycapture", "Webcam"},
        {std::nullopt, "Unity Video Capture #1"},  // device 0 has the bare name
    };
    // "Unity Video Capture #1" is refused because number 0 goes by the bare name, so "#1" would
    // name it twice.
    for (const auto& c : refused)
        EXPECT_THROW(choose(c.driver, c.device, BOTH), std::invalid_argument)
            << c.driver.value_or("-") << " " << c.device.value_or("-");
}

TEST(CameraChoice, InstalledMeansTheDriverAskedForOrEither) {
    EXPECT_TRUE(driver_installed(std::nullopt, OBS_ONLY));
    EXPECT_TRUE(driver_installed(std::nullopt, UNITY_ONLY));
    EXPECT_FALSE(driver_installed(std::nullopt, NONE));
    EXPECT_TRUE(driver_installed("obs", OBS_ONLY));
    // A named driver counts as installed only by its own flag, and an unknown name never does.
    EXPECT_FALSE(driver_installed("unitycapture", OBS_ONLY));
    EXPECT_FALSE(driver_installed("dshow", BOTH));
}

}  // namespace
