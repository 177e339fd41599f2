/*
 * Tests the text helpers over raw byte strings: decoding one UTF-8 sequence at an offset in a
 * lenient or a shortest-form mode, stripping blanks from the ends, and writing a text out with its
 * undecodable bytes escaped. Each test is a table or a run of expectations checked in turn.
 */
#include "base/text.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>

namespace {

// Lenient takes any lead byte followed by its count of continuation bytes, so overlong forms and
// values past U+10FFFF decode; shortest refuses both but still lets a surrogate through.
TEST(Utf8At, LenientTakesAnyWellFormedSequenceShortestOnlyTheShortestForm) {
    struct Case {
        const char* bytes;
        std::optional<char32_t> lenient;  // none: no sequence
        std::optional<char32_t> shortest;
    };
    const Case cases[] = {
        {"a", U'a', U'a'},
        {"\xC3\xA9", U'é', U'é'},
        {"\xE7\x9B\xB4", U'直', U'直'},
        {"\xF0\x9F\x8E\xA5", U'\U0001F3A5', U'\U0001F3A5'},
        {"\xED\xB3\xBF", 0xDCFF, 0xDCFF},  // a surrogate passes both
        {"\xC0\xAF", U'/', std::nullopt},  // an overlong "/"
        {"\xE0\x80\xAF", U'/', std::nullopt},
        {"\xF4\x90\x80\x80", 0x110000, std::nullopt},  // beyond U+10FFFF
        {"\xE7\x9B", std::nullopt, std::nullopt},      // cut short
        {"\xE7"
         "a"
         "\xB4",
         std::nullopt, std::nullopt},          // a continuation missing
        {"\xBF", std::nullopt, std::nullopt},  // a continuation alone
        {"\xFF", std::nullopt, std::nullopt},
    };
    for (const Case& c : cases) {
        const std::string text = c.bytes;
        const auto lenient = base::utf8_at(text, 0, base::Utf8::lenient);
        const auto shortest = base::utf8_at(text, 0, base::Utf8::shortest);
        // Each result is reduced to its value, or to nullopt, so one comparison covers both a
        // decoded sequence and none.
        EXPECT_EQ(lenient ? std::optional(lenient->value) : std::nullopt, c.lenient) << text;
        EXPECT_EQ(shortest ? std::optional(shortest->value) : std::nullopt, c.shortest) << text;
        if (lenient) {
            // Every case holds exactly one sequence, so a decoded one must span the whole text.
            EXPECT_EQ(lenient->length, text.size()) << text;
        }
    }
}

// A cut-off sequence such as "\xE3\x80" is not taken for a blank, and trim_ascii_space leaves
// U+3000 in place.
TEST(TextBlanks, UnicodeBlanksGoFromTheEndsAndStrayBytesStay) {
    EXPECT_EQ(base::strip_unicode_space("\u3000\u00A0 直播伴侣\t\u2028"), "直播伴侣");
    EXPECT_EQ(base::strip_unicode_space(" a b "), "a b");
    EXPECT_EQ(base::strip_unicode_space("\xFF \xE3\x80"), "\xFF \xE3\x80");
    EXPECT_EQ(base::strip_unicode_space("\u3000"), "");
    EXPECT_EQ(base::trim_ascii_space("\u3000a\u3000"), "\u3000a\u3000");
    EXPECT_EQ(base::trim_ascii_space(" \t\r\n\v\fa b\n"), "a b");
}

// An overlong "/" counts as not UTF-8 here, so each of its bytes gets its own uppercase escape.
TEST(Printable, ShowsEachByteThatIsNotUtf8AsAnEscape) {
    EXPECT_EQ(base::printable("第一期 clip.mp4"), "第一期 clip.mp4");
    EXPECT_EQ(base::printable("bad\xFF\xC0\xAF.mp4"), "bad\\xFF\\xC0\\xAF.mp4");
    EXPECT_EQ(base::printable("\xE7\x9B"), "\\xE7\\x9B");
}

}  // namespace
