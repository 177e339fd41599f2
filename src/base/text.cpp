/*
 * Byte-string text helpers: ASCII case changes, an ASCII check, decoding one UTF-8 sequence,
 * trimming ASCII or Unicode white space, and making text printable. utf8_at underlies the rest.
 * Stripping reads it leniently, so a byte that starts no sequence counts as itself. printable asks
 * for shortest-form sequences and writes every other byte as a \xHH escape.
 */
#include "base/text.h"

namespace base {

std::string ascii_lower(std::string_view text) {
    std::string out(text);
    ascii_lower_in_place(out);
    return out;
}

std::string ascii_upper(std::string_view text) {
    std::string out(text);
    for (char& c : out) c = ascii_upper(c);
    return out;
}

bool is_ascii(std::string_view text) {
    for (char c : text)
        if (static_cast<unsigned char>(c) >= 0x80) return false;
    return true;
}

// Decodes the sequence at s[i], which must lie within s, with its length taken from the lead byte.
// The lenient rule also accepts overlong forms and values above U+10FFFF. E.g. C3 A9 yields U+00E9
// with length 2.
std::optional<CodePoint> utf8_at(std::string_view s, std::size_t i, Utf8 rule) {
    const auto byte = [&](std::size_t k) { return static_cast<unsigned char>(s[k]); };
    const unsigned char lead = byte(i);
    if (lead < 0x80) return CodePoint{lead, 1};
    std::size_t n = 0;
    char32_t min = 0;
    if ((lead >> 5) == 0x6)
        n = 2, min = 0x80;
    else if ((lead >> 4) == 0xE)
        n = 3, min = 0x800;
    else if ((lead >> 3) == 0x1E)
        n = 4, min = 0x10000;
    else
        return std::nullopt;
    // A sequence running past the end of s is no code point.
    if (i + n > s.size()) return std::nullopt;
    // 0x7F >> n keeps the lead's payload bits: 5 for two bytes, 4 for three, 3 for four.
    char32_t code = lead & (0x7Fu >> n);
    for (std::size_t k = 1; k < n; ++k) {
        if ((byte(i + k) & 0xC0) != 0x80) return std::nullopt;
        code = code << 6 | (byte(i + k) & 0x3Fu);
    }
    if (rule == Utf8::shortest && (code < min || code > 0x10FFFF)) return std::nullopt;
    return CodePoint{code, n};
}

namespace {

// Unicode's white space, and the information separators U+001C to U+001F.
bool is_unicode_space(char32_t c) {
    return (c >= 0x09 && c <= 0x0D) || (c >= 0x1C && c <= 0x20) || c == 0x85 || c == 0xA0 ||
           c == 0x1680 || (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 ||
           c == 0x202F || c == 0x205F || c == 0x3000;
}

// The code point starting at s[i]; a stray byte is itself, length 1.
CodePoint code_point_at(std::string_view s, std::size_t i) {
    return utf8_at(s, i, Utf8::lenient).value_or(CodePoint{static_cast<unsigned char>(s[i]), 1});
}

}  // namespace

std::string_view strip_unicode_space(std::string_view s) {
    std::size_t begin = 0;
    while (begin < s.size()) {
        const auto [cp, len] = code_point_at(s, begin);
        if (!is_unicode_space(cp)) break;
        begin += len;
    }
    std::size_t end = s.size();
    while (end > begin) {
        // Step back to the start of the last code point.
        std::size_t start = end - 1;
        while (start > begin && (static_cast<unsigned char>(s[start]) & 0xC0) == 0x80) --start;
        const auto [cp, len] = code_point_at(s, start);
        // If what was decoded does not end exactly at end (a stray or cut-off sequence), it is not
        // taken as space and stripping stops.
        if (start + len != end || !is_unicode_space(cp)) break;
        end = start;
    }
    return s.substr(begin, end - begin);
}

std::string_view trim_ascii_space(std::string_view s) {
    constexpr std::string_view SPACE = " \t\n\r\f\v";
    const auto first = s.find_first_not_of(SPACE);
    // An empty or all-space view yields an empty one.
    if (first == std::string_view::npos) return {};
    return s.substr(first, s.find_last_not_of(SPACE) - first + 1);
}

std::string printable(std::string_view text) {
    static const char* const HEX = "0123456789ABCDEF";
    std::string out;
    for (std::size_t i = 0; i < text.size();) {
        if (const auto sequence = utf8_at(text, i, Utf8::shortest)) {
            out.append(text.substr(i, sequence->length));
            i += sequence->length;
            continue;
        }
        // A byte that starts no valid sequence is escaped alone and scanning resumes at the next
        // byte, so a cut-off sequence yields one escape per byte.
        const auto b = static_cast<unsigned char>(text[i++]);
        out += "\\x";
        out += HEX[b >> 4];
        out += HEX[b & 0xF];
    }
    return out;
}

}  // namespace base
