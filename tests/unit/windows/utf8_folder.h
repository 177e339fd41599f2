// A fresh folder for each test of the Windows file services, reached by UTF-8 names.
#pragma once

#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include "test_support.h"

namespace test_support {

class Utf8Folder : public ::testing::Test {
  protected:
    std::string path_of(const std::string& name) const {
        return test_support::utf8(dir / test_support::utf8_path(name));
    }
    void SetUp() override { fs::create_directories(dir); }
    test_support::TempDir folder;
    // A name beyond ASCII, so that every call is shown to take UTF-8 paths.
    const std::filesystem::path dir = folder.path / test_support::utf8_path("fw-系统");
};

}  // namespace test_support
