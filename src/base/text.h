// Small text helpers: ASCII letter case, UTF-8 sequences, blanks, numbers written in text.
#pragma once

#include <charconv>
#include <concepts>
#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>

namespace base {

// ASCII letters lowered or raised; every other code unit (a byte of UTF-8, a unit of UTF-16) as
// it is.
template <std::integral Unit>
constexpr Unit ascii_lower(Unit c) {
    return c >= 'A' && c <= 'Z' ? static_cast<Unit>(c - 'A' + 'a') : c;
}
template <std::integral Unit>
constexpr Unit ascii_upper(Unit c) {
    return c >= 'a' && c <= 'z' ? static_cast<Unit>(c - 'a' + 'A') : c;
}
// Each code unit of `text` so, in place.
template <typename Text>
void ascii_lower_in_place(Text& text) {
    for (auto& c : text) c = ascii_lower(c);
}
std::string ascii_lower(std::string_view text);
std::string ascii_upper(std::string_view text);
// True when no byte is outside ASCII.
bool is_ascii(std::string_view text);

// One UTF-8 sequence: the code point and its length in bytes.
struct CodePoint {
    char32_t value;
    std::size_t length;
};
// How strictly a sequence is read: `lenient` takes any well-formed lead and continuation bytes;
// `shortest` also refuses overlong forms and code points above U+10FFFF. Surrogates pass both:
// config.json keeps them as escapes and gives them back unchanged.
enum class Utf8 { lenient, shortest };
// The sequence starting at s[i], or none when no sequence of that kind starts there.
std::optional<CodePoint> utf8_at(std::string_view s, std::size_t i, Utf8 rule);

// The text without blanks at either end: Unicode's white space (U+3000, U+00A0...) and the
// separators U+001C to U+001F; bytes that are not UTF-8 are not blanks.
std::string_view strip_unicode_space(std::string_view s);
// The text without ASCII blanks (space, \t \n \v \f \r) at either end.
std::string_view trim_ascii_space(std::string_view s);

// The text with each byte that is not UTF-8 as \xNN, for a log line.
std::string printable(std::string_view text);

// A number written in a text: ASCII blanks around it, one leading "+" or "-"; none for anything
// else.
template <typename T>
std::optional<T> parse_number(std::string_view text) {
    text = trim_ascii_space(text);
    if (text.size() > 1 && text[0] == '+' && text[1] != '-' && text[1] != '+')
        text.remove_prefix(1);
    T value{};
    const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
    if (ec != std::errc() || end != text.data() + text.size() || text.empty()) return std::nullopt;
    return value;
}

}  // namespace base
