// The Win32 process and file services, run under Wine.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <memory>
#include <system_error>

#include "platform/executable.h"
#include "platform/files.h"
#include "platform/instance_lock.h"
#include "platform/shell.h"
#include "platform/text.h"
#include "platform/windows/win32.h"
#include "test_support.h"

namespace fs = std::filesystem;
using namespace platform;

namespace {

using test_support::utf8_path;

// Reads the whole file as raw bytes; a file that cannot be opened gives an empty string.
std::string read_all(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), {}};
}

// A fresh folder for each test, reached by UTF-8 names.
class TempDir : public ::testing::Test {
  protected:
    // Joins a UTF-8 name onto the test folder and hands back the whole path as UTF-8, the form the
    // platform calls take.
    std::string path_of(const std::string& name) const {
        return test_support::utf8(dir / utf8_path(name));
    }
    // Creates dir, with any missing parents, before every test.
    void SetUp() override { fs::create_directories(dir); }
    // Declared before dir because members are built in order, and dir's initializer reads
    // folder.path.
    test_support::TempDir folder;
    // A name beyond ASCII, so that every call is shown to take UTF-8 paths.
    const fs::path dir = folder.path / utf8_path("fw-系统");
};

}  // namespace

TEST(Win32Text, RoundTripsUtf8AndReplacesBrokenSequences) {
    // UTF-16 length 25: four CJK characters, a space, 15 for the exe name, a space, one for ü, a
    // space and two for the final four-byte sequence.
    const std::string text = "直播伴侣 LivePartner.exe ü \xF0\x9F\x8E\xA5";
    EXPECT_EQ(win32::widen(text).size(), 25u);  // the emoji is a surrogate pair
    EXPECT_EQ(win32::narrow(win32::widen(text)), text);
    // The literal is split because \xFFb would read as one hex escape; the lone 0xFF byte is
    // invalid UTF-8 and becomes U+FFFD.
    EXPECT_EQ(win32::widen("a\xFF"
                           "b"),
              L"a\uFFFDb");
    EXPECT_EQ(win32::widen(""), L"");
}

TEST(Win32Errors, CarryTheSystemsMessageWithoutLineEnds) {
    const std::string message = win32::error_message(ERROR_FILE_NOT_FOUND);
    EXPECT_FALSE(message.empty());
    // No CR or LF may remain, so the text fits on one line inside the "path: message" errors
    // checked below.
    EXPECT_EQ(message.find_first_of("\r\n"), std::string::npos) << message;
    try {
        win32::throw_error(ERROR_ACCESS_DENIED, "C:\\x");
        FAIL();
    } catch (const std::system_error& e) {
        EXPECT_EQ(e.code().value(), static_cast<int>(ERROR_ACCESS_DENIED));
        EXPECT_EQ(std::string(e.what()), "C:\\x: " + win32::error_message(ERROR_ACCESS_DENIED));
    }
}

TEST(ExecutablePath, IsTheRunningExeAsADrivePath) {
    const std::string path = executable_path();
    EXPECT_TRUE(path.ends_with("\\unit_tests.exe")) << path;
    EXPECT_EQ(path[1], ':') << path;  // "\\?\" taken off
    EXPECT_TRUE(fs::exists(utf8_path(path)));
}

TEST(Utf8Lower, LowersUnicodeAndOnlyAsciiInBrokenText) {
    EXPECT_EQ(utf8_lower("LivePartner.EXE"), "livepartner.exe");
    EXPECT_EQ(utf8_lower("ÄÖÜ直播伴侣ΣΑ"), "äöü直播伴侣σα");
    // One invalid byte makes the whole string broken: only A to Z change, and every other byte,
    // valid or not, is kept as it is.
    EXPECT_EQ(utf8_lower("AB\xFF\xC3\x84"), "ab\xFF\xC3\x84");
    EXPECT_EQ(utf8_lower(""), "");
}

TEST_F(TempDir, WriteFileAtomicallyReplacesAndLeavesNoTemporary) {
    const std::string target = path_of("配置.json");
    write_file_atomically(target, "first");
    // Six bytes built with an explicit length so the embedded NUL and the x after it are kept; the
    // CR LF checks that no newline is translated.
    write_file_atomically(target, std::string("\xE7\x9B\xB4\r\n\0x", 6));
    EXPECT_EQ(read_all(utf8_path(target)), std::string("\xE7\x9B\xB4\r\n\0x", 6));
    EXPECT_EQ(std::distance(fs::directory_iterator(dir), fs::directory_iterator()), 1);
}

TEST_F(TempDir, WriteFileAtomicallyFailsWithTheSystemsMessage) {
    // The parent folder does not exist, so the write fails with ERROR_PATH_NOT_FOUND.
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
    // One entry, the folder itself: the failed replace leaves no temporary file behind.
    EXPECT_EQ(std::distance(fs::directory_iterator(dir), fs::directory_iterator()), 1);
}

// What other programs and the user do to the file: each refusal names its cause in the system's
// words, leaves the old content whole and no temporary file, and the next save, once the cause
// has gone, replaces it.
TEST_F(TempDir, WriteFileAtomicallyNamesWhatHoldsTheFileBack) {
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
             // Shares read and write but not delete, so the file cannot be replaced while this
             // handle is open; the shared_ptr lets the copyable std::function keep the handle
             // until let_go runs.
             auto held = std::make_shared<win32::UniqueHandle>(::CreateFileW(
                 wide.c_str(), GENERIC_READ | GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE,
                 nullptr, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr));
             EXPECT_NE(held->get(), INVALID_HANDLE_VALUE);
             return [held] { held->reset(); };
         }},
        {"marked read-only", ERROR_FILE_READ_ONLY,
         [&]() -> std::function<void()> {
             EXPECT_TRUE(::SetFileAttributesW(wide.c_str(), FILE_ATTRIBUTE_READONLY));
             // Captures wide by reference, which is valid because wide lives for the whole test.
             return [&] { ::SetFileAttributesW(wide.c_str(), FILE_ATTRIBUTE_NORMAL); };
         }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Writes "old" each round so the file exists for OPEN_EXISTING and the later checks have a
        // known content.
        write_file_atomically(target, "old");
        const auto let_go = c.hold();
        try {
            write_file_atomically(target, "new");
            ADD_FAILURE() << "replaced";
        } catch (const std::system_error& e) {
            EXPECT_EQ(e.code().value(), static_cast<int>(c.error)) << e.what();
            // Exact text: the target path, a colon, a space, then the system message for the
            // case's code.
            EXPECT_EQ(std::string(e.what()), target + ": " + win32::error_message(c.error));
        }
        // Released before the reads so the final write, which must succeed, meets no hold.
        let_go();
        EXPECT_EQ(read_all(utf8_path(target)), "old");
        EXPECT_EQ(std::distance(fs::directory_iterator(dir), fs::directory_iterator()), 1);
        write_file_atomically(target, "new");
        EXPECT_EQ(read_all(utf8_path(target)), "new");
    }
}

TEST_F(TempDir, InstanceLockIsHeldByOneOpenerUntilReleased) {
    const std::string path = path_of("instance.lock");
    InstanceLockPtr first = try_lock_instance(path);
    ASSERT_TRUE(first);
    // A second opener, even in the same process, gets an empty pointer rather than an exception.
    EXPECT_FALSE(try_lock_instance(path));
    first.reset();
    EXPECT_TRUE(try_lock_instance(path));
    // A lock that cannot be created at all throws instead, so that failure is kept apart from the
    // lock being held.
    EXPECT_THROW(try_lock_instance(path_of("missing\\instance.lock")), std::system_error);
}

TEST(OpenFolder, AMissingFolderIsTheShellsError) {
    try {
        open_folder("C:\\no\\such\\folder");
        FAIL();
    } catch (const std::runtime_error& e) {
        // rfind at position 0 is a prefix test: the path and a colon come first, and the shell's
        // own text follows.
        EXPECT_EQ(std::string(e.what()).rfind("C:\\no\\such\\folder: ", 0), 0u) << e.what();
    }
}

TEST(SamePath, ComparesAsTheFileSystemComparesNames) {
    struct Case {
        const char* a;
        const char* b;
        bool same;
    };
    // Names match case-insensitively, character by character: ß has no one-character upper form,
    // so it never equals SS, and the last pair differs in a character that has no case.
    const Case cases[] = {
        {"C:\\Apps\\Framewarden.exe", "c:\\apps\\FRAMEWARDEN.EXE", true},
        {"C:\\Ärger\\Ωmega\\直播伴侣\\a.exe", "c:\\äRGER\\ωMEGA\\直播伴侣\\A.EXE", true},
        {"C:\\Apps\\Framewarden.exe", "C:\\Apps\\Framewarden.ex", false},
        {"C:\\Apps\\a.exe", "C:\\Apps\\b.exe", false},
        {"C:\\Straße\\a.exe", "C:\\STRASSE\\a.exe", false},
        {"C:\\直播伴侣\\a.exe", "C:\\直播伴侶\\a.exe", false},
    };
    // Each pair is checked both ways, so same_path must be symmetric.
    for (const Case& c : cases) {
        EXPECT_EQ(same_path(c.a, c.b), c.same) << c.a << " / " << c.b;
        EXPECT_EQ(same_path(c.b, c.a), c.same) << c.b << " / " << c.a;
    }
}
