// X11 compound text, the encoding of window titles that libX11 writes, read as UTF-8.
#ifdef __linux__

#include "platform/linux/x11_text.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

// Each case holds raw compound-text bytes and the UTF-8 the decoder must give. Malformed or
// unknown input must become U+FFFD or be dropped, never throw.
TEST(CompoundText, SegmentsLibX11DoesNotWriteHere) {
    struct Case {
        const char* what;
        std::string bytes;
        std::string text;
    };
    const std::vector<Case> cases = {
        {"Latin-1 right half by default", "caf\xE9", "café"},
        {"GB 2312 in the right half", "\x1b$)A\xD6\xB1\xB2\xA5", "直播"},
        {"extended segment in Big5",
         "\x1b%/2\x80\x8B"
         "big5-0\x02\xAA\xBD\xBC\xBD",
         "直播"},
        {"UTF-8 segment", "a\x1b%G\xE4\xBC\xB4\x1b%@b", "a伴b"},
        {"JIS Roman: yen and overline", "\x1b(J\\~", "¥‾"},
        {"unknown set gives replacement characters", "\x1b$(Zab", "\uFFFD"},
        {"a character cut short", "\x1b$(A\x56", "\uFFFD"},
        {"directionality marks dropped",
         "\x9b"
         "1]abc\x9b]",
         "abc"},
    };
    // what is streamed on failure, so a mismatch names its case.
    for (const Case& c : cases)
        EXPECT_EQ(platform::x11::compound_text_to_utf8(c.bytes), c.text) << c.what;
}

}  // namespace

#endif
