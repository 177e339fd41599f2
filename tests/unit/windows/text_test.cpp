// The system's own text services under Wine.
#include "platform/text.h"

#include <gtest/gtest.h>

// Once any byte is invalid UTF-8, only ASCII letters are lowered; text with no cased letters, such
// as the empty string, comes back unchanged.
TEST(Utf8Lower, LowersUnicodeAndOnlyAsciiInBrokenText) {
    EXPECT_EQ(platform::utf8_lower("LivePartner.EXE"), "livepartner.exe");
    EXPECT_EQ(platform::utf8_lower("ÄÖÜ直播伴侣ΣΑ"), "äöü直播伴侣σα");
    EXPECT_EQ(platform::utf8_lower("AB\xFF\xC3\x84"), "ab\xFF\xC3\x84");
    EXPECT_EQ(platform::utf8_lower(""), "");
}
