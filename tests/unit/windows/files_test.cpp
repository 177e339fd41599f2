// The file services for real under Wine: whole replacement and the file system's names.
#include "platform/files.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <functional>
#include <iterator>
#include <memory>
#include <string>
#include <system_error>

#include "platform/windows/win32.h"
#include "test_support.h"
#include "utf8_folder.h"

namespace fs = std::filesystem;
using namespace platform;
using test_support::utf8_path;

namespace {

// A fresh folder beyond ASCII for the file to be replaced in.
class WriteFileAtomically : public test_support::Utf8Folder {};

}  // namespace

TEST_F(WriteFileAtomically, ReplacesAndLeavesNoTemporary) {
    const std::string target = path_of("配置.json");
    write_file_atomically(target, "first");
    write_file_atomically(target, std::string("\xE7\x9B\xB4\r\n\0x", 6));
    EXPECT_EQ(test_support::read_all(utf8_path(target)), std::string("\xE7\x9B\xB4\r\n\0x", 6));
    EXPECT_EQ(std::distance(fs::directory_iterator(dir), fs::directory_iterator()), 1);
}

TEST_F(WriteFileAtomically, FailsWithTheSystemsMessage) {
    const std::string target = path_of("missing\\config.json");
    try {
        write_file_atomically(target, "x");
        FAIL();
    } catch (const std::system_error& e) {
        EXPECT_EQ(e.code().category(), win32::category());
        EXPECT_NE(std::string(e.what()).find(win32::error_message(ERROR_PATH_NOT_FOUND)),
                  std::string::npos)
            << e.what();
    }
    // A folder in the file's place cannot be replaced; the old content stays whole.
    fs::create_directories(utf8_path(path_of("taken")));
    EXPECT_THROW(write_file_atomically(path_of("taken"), "x"), std::system_error);
    EXPECT_TRUE(fs::is_directory(utf8_path(path_of("taken"))));
    EXPECT_EQ(std::distance(fs::directory_iterator(dir), fs::directory_iterator()), 1);
}

// What other programs and the user do to the file: each refusal names its cause in the system's
// words, leaves the old content whole and no temporary file, and the next save, once the cause
// has gone, replaces it.
TEST_F(WriteFileAtomically, NamesWhatHoldsTheFileBack) {
    const std::string target = path_of("config.json");
    const std::wstring wide = win32::widen(target);
    struct Case {
        const char* name;
        DWORD error;
        std::function<std::function<void()>()> hold;  // returns what lets go
    };
    const Case cases[] = {
        {"open elsewhere without delete sharing", ERROR_SHARING_VIOLATION,
         [&]() -> std::function<void()> {
             auto held = std::make_shared<win32::UniqueHandle>(::CreateFileW(
                 wide.c_str(), GENERIC_READ | GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE,
                 nullptr, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr));
             EXPECT_NE(held->get(), INVALID_HANDLE_VALUE);
             return [held] { held->reset(); };
         }},
        {"marked read-only", ERROR_FILE_READ_ONLY,
         [&]() -> std::function<void()> {
             EXPECT_TRUE(::SetFileAttributesW(wide.c_str(), FILE_ATTRIBUTE_READONLY));
             return [&] { ::SetFileAttributesW(wide.c_str(), FILE_ATTRIBUTE_NORMAL); };
         }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        write_file_atomically(target, "old");
        const auto let_go = c.hold();
        try {
            write_file_atomically(target, "new");
            ADD_FAILURE() << "replaced";
        } catch (const std::system_error& e) {
            EXPECT_EQ(e.code().value(), static_cast<int>(c.error)) << e.what();
            EXPECT_EQ(std::string(e.what()), target + ": " + win32::error_message(c.error));
        }
        let_go();
        EXPECT_EQ(test_support::read_all(utf8_path(target)), "old");
        EXPECT_EQ(std::distance(fs::directory_iterator(dir), fs::directory_iterator()), 1);
        write_file_atomically(target, "new");
        EXPECT_EQ(test_support::read_all(utf8_path(target)), "new");
    }
}

TEST(SamePath, ComparesAsTheFileSystemComparesNames) {
    struct Case {
        const char* a;
        const char* b;
        bool same;
    };
    const Case cases[] = {
        {"C:\\Apps\\Framewarden.exe", "c:\\apps\\FRAMEWARDEN.EXE", true},
        {"C:\\Ärger\\Ωmega\\直播伴侣\\a.exe", "c:\\äRGER\\ωMEGA\\直播伴侣\\A.EXE", true},
        {"C:\\Apps\\Framewarden.exe", "C:\\Apps\\Framewarden.ex", false},
        {"C:\\Apps\\a.exe", "C:\\Apps\\b.exe", false},
        {"C:\\Straße\\a.exe", "C:\\STRASSE\\a.exe", false},
        {"C:\\直播伴侣\\a.exe", "C:\\直播伴侶\\a.exe", false},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(same_path(c.a, c.b), c.same) << c.a << " / " << c.b;
        EXPECT_EQ(same_path(c.b, c.a), c.same) << c.b << " / " << c.a;
    }
}
