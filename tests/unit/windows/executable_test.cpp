// The running executable's path under Wine.
#include "platform/executable.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include "test_support.h"

using test_support::utf8_path;

TEST(ExecutablePath, IsTheRunningExeAsADrivePath) {
    const std::string path = platform::executable_path();
    // The name must be this test binary's own, after a backslash separator.
    EXPECT_TRUE(path.ends_with("\\unit_tests.exe")) << path;
    EXPECT_EQ(path[1], ':') << path;  // "\\?\" taken off
    // The path goes through utf8_path, so a non-ASCII folder still resolves, and the file must
    // exist.
    EXPECT_TRUE(std::filesystem::exists(utf8_path(path)));
}
