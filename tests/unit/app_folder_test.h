// A test that starts from an application folder without config.json, the stop flag or logs/, and
// captures what it logs. Windows refuses to remove logs/ while this process's log holds app.log
// open: there the tests of this fixture run in a process of their own (tests/CMakeLists.txt).
#pragma once

#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include "log_capture.h"
#include "platform/files.h"
#include "platform/parent_process.h"
#include "utils/app_files.h"

namespace test_support {

class AppFolderTest : public testing::Test {
  protected:
    void SetUp() override {
        std::filesystem::remove_all(utils::LOG_DIR);
        std::filesystem::remove(utils::CONFIG_PATH);
        std::filesystem::remove(utils::STOP_FLAG);
    }
    void TearDown() override {
        std::filesystem::remove(utils::CONFIG_PATH);
        std::filesystem::remove_all(
            platform::save_temporary_path(utils::CONFIG_PATH, platform::own_pid()));
    }

    LogCapture log;
};

}  // namespace test_support
