// The Run key backend for real, in Wine's registry.
#include <gtest/gtest.h>

#include <string>

#include "platform/autostart.h"
#include "platform/windows/win32.h"

using namespace platform;

namespace {

constexpr const wchar_t* RUN_KEY = L"Software\\Microsoft\\Windows\\CurrentVersion\\Run";

// Each test gets the Run key open with full access and a value name of its own. SetUp and TearDown
// both delete that value, so a test starts with it absent and leaves none behind, even after a
// failed assertion.
class RunKey : public ::testing::Test {
  protected:
    void SetUp() override {
        // The backend never creates the key; a fresh prefix may lack it.
        HKEY key = nullptr;
        // RegCreateKeyExW opens the key if it exists and creates it if not. An ASSERT inside SetUp
        // ends the setup there, so no test body runs without a key.
        ASSERT_EQ(::RegCreateKeyExW(HKEY_CURRENT_USER, RUN_KEY, 0, nullptr, 0, KEY_ALL_ACCESS,
                                    nullptr, &key, nullptr),
                  ERROR_SUCCESS);
        run_key.reset(key);
        ::RegDeleteValueW(run_key.get(), wide_name.c_str());
    }
    // Deleting a value that is already gone only returns an error code, and that code is ignored
    // here.
    void TearDown() override { ::RegDeleteValueW(run_key.get(), wide_name.c_str()); }

    // The value as the registry holds it: its type and its text.
    std::pair<DWORD, std::wstring> stored() const {
        DWORD type = 0, size = 0;
        // The first query passes no buffer and so reads only the type and the size in bytes. A
        // missing value comes back as REG_NONE with empty text.
        if (::RegQueryValueExW(run_key.get(), wide_name.c_str(), nullptr, &type, nullptr, &size) !=
            ERROR_SUCCESS)
            return {REG_NONE, L""};
        // The size is in bytes, so it is divided by sizeof(wchar_t); the stored terminator is
        // trimmed below. For example, "ab" stored as 6 bytes gives 3 wide characters, then 2.
        std::wstring data(size / sizeof(wchar_t), L'\0');
        ::RegQueryValueExW(run_key.get(), wide_name.c_str(), nullptr, &type,
                           reinterpret_cast<BYTE*>(data.data()), &size);
        while (!data.empty() && data.back() == L'\0') data.pop_back();
        return {type, data};
    }

    // The process id keeps parallel runs from sharing a value: pid 1234 gives
    // "FramewardenTest1234".
    const std::string name = "FramewardenTest" + std::to_string(::GetCurrentProcessId());
    // It is declared after name because members are initialised in declaration order, and this one
    // is built from name.
    const std::wstring wide_name = win32::widen(name);
    win32::UniqueKey run_key;
};

}  // namespace

TEST(AutostartCommand, QuotesThePathAlwaysAndArgumentsAsTheRuntimeReadsThem) {
    const struct {
        std::vector<std::string> argv;
        std::string command;
    } cases[] = {
        {{"C:\\Apps\\Framewarden.exe", "--background"},
         "\"C:\\Apps\\Framewarden.exe\" --background"},
        {{"D:\\直播 工具\\Framewarden.exe", "--background"},
         "\"D:\\直播 工具\\Framewarden.exe\" --background"},
        {{"C:\\a.exe", "two words", "", "say \"hi\"", "dir\\"},
         "\"C:\\a.exe\" \"two words\" \"\" \"say \\\"hi\\\"\" dir\\"},
        {{"C:\\a.exe", "end\\ "}, "\"C:\\a.exe\" \"end\\ \""},
        {{"C:\\a.exe", "tail\\\\ x\\\""}, "\"C:\\a.exe\" \"tail\\\\ x\\\\\\\"\""},
    };
    // Every case quotes the program path. An argument is quoted only when it is empty or holds a
    // space or a quote. Backslashes are doubled only before a quote, as in x\" becoming x\\\".
    for (const auto& c : cases) EXPECT_EQ(autostart_command(c.argv), c.command);
    EXPECT_THROW(autostart_command({"C:\\a\"b.exe"}), std::invalid_argument);
}

TEST_F(RunKey, EnableQueryDisableRoundTrip) {
    const std::string command = "\"C:\\直播\\Framewarden.exe\" --background";
    EXPECT_FALSE(autostart_enabled(name));
    enable_autostart(name, command);
    enable_autostart(name, command);  // twice: still one value with the command
    EXPECT_TRUE(autostart_enabled(name));
    // The value must be plain REG_SZ holding the command unchanged.
    EXPECT_EQ(stored(), std::make_pair(DWORD{REG_SZ}, win32::widen(command)));
    disable_autostart(name);
    EXPECT_FALSE(autostart_enabled(name));
    EXPECT_NO_THROW(disable_autostart(name));  // a missing value is no error
    EXPECT_EQ(autostart_entry_path(name),
              "HKEY_CURRENT_USER\\Software\\Microsoft\\Windows\\CurrentVersion\\Run\\" + name);
}

// Only the value's presence counts; its type and data do not matter.
TEST_F(RunKey, AValueOfAnyTypeCountsAsOn) {
    const DWORD number = 7;
    ASSERT_EQ(::RegSetValueExW(run_key.get(), wide_name.c_str(), 0, REG_DWORD,
                               reinterpret_cast<const BYTE*>(&number), sizeof number),
              ERROR_SUCCESS);
    EXPECT_TRUE(autostart_enabled(name));
    // A null buffer with size 0 stores a value of zero bytes.
    ASSERT_EQ(::RegSetValueExW(run_key.get(), wide_name.c_str(), 0, REG_BINARY, nullptr, 0),
              ERROR_SUCCESS);
    EXPECT_TRUE(autostart_enabled(name));                  // even empty
    enable_autostart(name, "\"C:\\x.exe\" --background");  // replaces the other type
    // enable_autostart overwrites a value of another type instead of failing.
    EXPECT_EQ(stored().first, DWORD{REG_SZ});
}
