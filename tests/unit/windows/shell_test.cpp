// The shell's services under Wine.
#include "platform/shell.h"

#include <gtest/gtest.h>

#include <stdexcept>
#include <string>

// A missing folder must make open_folder throw a runtime_error.
TEST(OpenFolder, AMissingFolderIsTheShellsError) {
    try {
        platform::open_folder("C:\\no\\such\\folder");
        FAIL();
    } catch (const std::runtime_error& e) {
        // rfind at position 0 checks that the message starts with the path and ": ".
        EXPECT_EQ(std::string(e.what()).rfind("C:\\no\\such\\folder: ", 0), 0u) << e.what();
    }
}
