// The Windows files' own helpers: UTF-8 and UTF-16, the system's error texts.
#include "platform/windows/win32.h"

#include <gtest/gtest.h>

#include <string>
#include <system_error>

namespace win32 = platform::win32;

TEST(Win32Text, RoundTripsUtf8AndReplacesBrokenSequences) {
    const std::string text = "直播伴侣 LivePartner.exe ü \xF0\x9F\x8E\xA5";
    // Four CJK characters, 15 ASCII letters and dots, three spaces, ü and the emoji's two units
    // make 25.
    EXPECT_EQ(win32::widen(text).size(), 25u);  // the emoji is a surrogate pair
    EXPECT_EQ(win32::narrow(win32::widen(text)), text);
    // A lone 0xFF byte is never valid UTF-8, so it becomes one U+FFFD and the 'b' after it
    // survives; splitting the literal keeps \xFF from taking b as a hex digit.
    EXPECT_EQ(win32::widen("a\xFF"
                           "b"),
              L"a\uFFFDb");
    EXPECT_EQ(win32::widen(""), L"");
}

TEST(Win32Errors, CarryTheSystemsMessageWithoutLineEnds) {
    const std::string message = win32::error_message(ERROR_FILE_NOT_FOUND);
    EXPECT_FALSE(message.empty());
    // The system's texts often end in a line end, which error_message must have trimmed.
    EXPECT_EQ(message.find_first_of("\r\n"), std::string::npos) << message;
    try {
        win32::throw_error(ERROR_ACCESS_DENIED, "C:\\x");
        // Reached only if throw_error returned instead of throwing.
        FAIL();
    } catch (const std::system_error& e) {
        EXPECT_EQ(e.code().value(), static_cast<int>(ERROR_ACCESS_DENIED));
        // what() is the given context, a colon and space, then the same system text.
        EXPECT_EQ(std::string(e.what()), "C:\\x: " + win32::error_message(ERROR_ACCESS_DENIED));
    }
}
