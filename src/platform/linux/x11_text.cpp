/*
 * Converts COMPOUND_TEXT bytes to UTF-8 in one left-to-right pass. Decoder keeps the character
 * sets currently designated to the left (GL, bytes 0x21–0x7E) and right (GR, bytes 0xA0–0xFF)
 * halves. Escape sequences change those designations, and each run of printable bytes is converted
 * by the set that holds its half. Conversions that need a system table go through Iconv, which
 * opens each encoding's descriptor once and reuses it for the rest of the decode. Anything that
 * cannot be decoded becomes U+FFFD.
 */
#include "platform/linux/x11_text.h"

#include "base/text.h"

#include <iconv.h>

#include <cerrno>
#include <cstdint>
#include <utility>
#include <vector>

namespace platform::x11 {

namespace {

constexpr char ESC = 0x1b;
constexpr std::string_view REPLACEMENT = "\xEF\xBF\xBD";

// Writes the one-to-three-byte UTF-8 form, so it only handles code points below 0x10000. For
// example, 0xA5 becomes 0xC2 0xA5 and 0x203E becomes 0xE2 0x80 0xBE.
void append_code_point(std::string& out, std::uint32_t cp) {
    if (cp < 0x80) {
        out += static_cast<char>(cp);
    } else if (cp < 0x800) {
        out += static_cast<char>(0xC0 | (cp >> 6));
        out += static_cast<char>(0x80 | (cp & 0x3F));
    } else {
        out += static_cast<char>(0xE0 | (cp >> 12));
        out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
        out += static_cast<char>(0x80 | (cp & 0x3F));
    }
}

// iconv descriptors opened on first use and closed with the decoder.
class Iconv {
  public:
    Iconv() = default;
    Iconv(const Iconv&) = delete;
    Iconv& operator=(const Iconv&) = delete;
    ~Iconv() {
        for (auto& [name, cd] : _open) ::iconv_close(cd);
    }

    // Appends `bytes` in encoding `from` as UTF-8; each byte that does not convert gives U+FFFD.
    void append(std::string& out, const char* from, std::string_view bytes) {
        iconv_t cd = _get(from);
        // An encoding that iconv cannot open gives a single U+FFFD for the whole non-empty input,
        // not one per byte.
        if (cd == reinterpret_cast<iconv_t>(-1)) {
            if (!bytes.empty()) out += REPLACEMENT;
            return;
        }
        ::iconv(cd, nullptr, nullptr, nullptr, nullptr);
        char* in = const_cast<char*>(bytes.data());
        size_t in_left = bytes.size();
        char buf[256];
        while (in_left > 0) {
            char* outp = buf;
            size_t out_left = sizeof buf;
            const size_t r = ::iconv(cd, &in, &in_left, &outp, &out_left);
            out.append(buf, static_cast<size_t>(outp - buf));
            // Any return other than -1 means all input was consumed.
            if (r != static_cast<size_t>(-1)) break;
            // The output buffer filled up; it has already been flushed into `out`, so converting
            // simply resumes.
            if (errno == E2BIG) continue;
            // EILSEQ, or EINVAL for a sequence cut short at the end.
            out += REPLACEMENT;
            // Skips exactly one byte, so a bad two-byte character can give two replacements when
            // its second byte is also rejected.
            ++in;
            --in_left;
            ::iconv(cd, nullptr, nullptr, nullptr, nullptr);
        }
    }

  private:
    // A linear search is used because a decode meets only a few encodings. The -1 of a failed open
    // is cached too, so a name that fails is not retried.
    iconv_t _get(const char* from) {
        for (auto& [name, cd] : _open)
            if (name == from) return cd;
        iconv_t cd = ::iconv_open("UTF-8", from);
        _open.emplace_back(from, cd);
        return cd;
    }

    std::vector<std::pair<std::string, iconv_t>> _open;
};

enum class Kind {
    ascii,      // 94 set "B"
    jis_roman,  // 94 set "J": ASCII with yen sign and overline
    katakana,   // 94 set "I": JIS X 0201 katakana
    latin1,     // 96 set "A": the right half of ISO 8859-1
    single96,   // another ISO 8859 right half, through iconv
    double94,   // GB 2312, JIS X 0208, KS C 5601 as their EUC forms, through iconv
    unknown,    // a set we cannot decode: each character is U+FFFD
};

// `width` is used only to count the U+FFFD emitted for a run that cannot be decoded.
struct Charset {
    Kind kind;
    const char* iconv = nullptr;
    int width = 1;  // bytes per character
};

Charset set94(char final) {
    switch (final) {
        case 'B':
            return {Kind::ascii};
        case 'J':
            return {Kind::jis_roman};
        case 'I':
            return {Kind::katakana};
        default:
            return {Kind::unknown};
    }
}

// Maps the final byte of a 96-character designation. 'A' is decoded directly; every other known
// byte goes through iconv.
Charset set96(char final) {
    switch (final) {
        case 'A':
            return {Kind::latin1};
        case 'B':
            return {Kind::single96, "ISO-8859-2"};
        case 'C':
            return {Kind::single96, "ISO-8859-3"};
        case 'D':
            return {Kind::single96, "ISO-8859-4"};
        case 'F':
            return {Kind::single96, "ISO-8859-7"};
        case 'G':
            return {Kind::single96, "ISO-8859-6"};
        case 'H':
            return {Kind::single96, "ISO-8859-8"};
        case 'L':
            return {Kind::single96, "ISO-8859-5"};
        case 'M':
            return {Kind::single96, "ISO-8859-9"};
        case 'T':
            return {Kind::single96, "TIS-620"};
        case 'V':
            return {Kind::single96, "ISO-8859-10"};
        case 'Y':
            return {Kind::single96, "ISO-8859-13"};
        case '_':
            return {Kind::single96, "ISO-8859-14"};
        case 'b':
            return {Kind::single96, "ISO-8859-15"};
        case 'f':
            return {Kind::single96, "ISO-8859-16"};
        default:
            return {Kind::unknown};
    }
}

Charset set94x94(char final) {
    switch (final) {
        case 'A':
            return {Kind::double94, "EUC-CN", 2};
        case '@':
        case 'B':
            return {Kind::double94, "EUC-JP", 2};
        case 'C':
            return {Kind::double94, "EUC-KR", 2};
        default:
            // Width 2 makes an unknown double-byte set give one U+FFFD per two bytes.
            return {Kind::unknown, nullptr, 2};
    }
}

// The iconv name of an extended segment's encoding name, as X11 font registries spell them.
const char* extended_encoding(std::string_view name, int width) {
    const std::string lower = base::ascii_lower(name);
    if (lower == "iso10646-1") return width == 2 ? "UCS-2BE" : "UTF-8";
    if (lower == "utf-8") return "UTF-8";
    if (lower == "big5-0" || lower == "big5-1" || lower == "big5") return "BIG5";
    if (lower == "gbk-0" || lower == "gbk") return "GBK";
    if (lower == "gb18030-0" || lower == "gb18030") return "GB18030";
    if (lower == "big5hkscs-0") return "BIG5-HKSCS";
    if (lower == "koi8-r") return "KOI8-R";
    if (lower == "koi8-u") return "KOI8-U";
    if (lower == "iso8859-15") return "ISO-8859-15";
    if (lower == "iso8859-14") return "ISO-8859-14";
    if (lower == "iso8859-13") return "ISO-8859-13";
    if (lower == "iso8859-11" || lower == "tis620-0") return "TIS-620";
    if (lower == "microsoft-cp1251") return "CP1251";
    if (lower == "microsoft-cp1252") return "CP1252";
    return nullptr;
}

class Decoder {
  public:
    explicit Decoder(std::string_view in) : _in(in) {}

    // Space, tab and newline pass through whatever set is designated. 0x9B is the one-byte CSI.
    // DEL and all other C0 and C1 bytes are dropped.
    std::string run() {
        while (_pos < _in.size()) {
            const unsigned char b = static_cast<unsigned char>(_in[_pos]);
            if (b == ESC) {
                _escape();
            } else if (b == 0x9B) {
                _control_sequence();
            } else if (b == '\t' || b == '\n') {
                _out += static_cast<char>(b);
                ++_pos;
            } else if (b == ' ') {
                _out += ' ';
                ++_pos;
            } else if (b > 0x20 && b < 0x7F) {
                _characters(_gl, false);
            } else if (b >= 0xA0) {
                _characters(_gr, true);
            } else {
                ++_pos;  // other controls carry no text
            }
        }
        return std::move(_out);
    }

  private:
    // Reads as '\0' past the end, so a truncated escape falls into the unknown-final paths. It may
    // then leave `_pos` past the end, which just ends the loop in run().
    char _peek(size_t ahead) const { return _pos + ahead < _in.size() ? _in[_pos + ahead] : '\0'; }

    void _escape() {
        const char i1 = _peek(1), i2 = _peek(2), f3 = _peek(3);
        // ESC ( F and ESC ) F designate a 94-character set to GL or GR, and ESC - F a 96-character
        // set to GR. ESC $ ( F and ESC $ ) F designate a double-byte set, and the short form ESC $
        // F designates one to GL.
        switch (i1) {
            case '(':
                _gl = set94(i2);
                _pos += 3;
                return;
            case ')':
                _gr = set94(i2);
                _pos += 3;
                return;
            case '-':
                _gr = set96(i2);
                _pos += 3;
                return;
            case '$':
                if (i2 == '(') {
                    _gl = set94x94(f3);
                    _pos += 4;
                } else if (i2 == ')') {
                    _gr = set94x94(f3);
                    _pos += 4;
                } else {
                    _gl = set94x94(i2);
                    _pos += 3;
                }
                return;
            case '%':
                if (i2 == 'G') {
                    _utf8_segment();
                } else if (i2 == '/') {
                    _extended_segment();
                } else {
                    // Any other ESC % sequence is skipped as three bytes.
                    _pos += 3;
                }
                return;
            // Unrecognised escapes are skipped as ESC, any bytes 0x20–0x2F, then one final byte,
            // if present.
            default: {
                // Intermediate bytes, then one final byte.
                ++_pos;
                while (_pos < _in.size() && _in[_pos] >= 0x20 && _in[_pos] <= 0x2F) ++_pos;
                if (_pos < _in.size()) ++_pos;
            }
        }
    }

    // Directionality marks: CSI, parameters, final byte.
    void _control_sequence() {
        // Parameters are skipped up to and including the first byte in 0x40–0x7E. An unterminated
        // sequence consumes the rest of the input.
        ++_pos;
        while (_pos < _in.size()) {
            const unsigned char c = static_cast<unsigned char>(_in[_pos++]);
            if (c >= 0x40 && c <= 0x7E) break;
        }
    }

    void _utf8_segment() {
        _pos += 3;
        // The segment runs to ESC % @ or to the end of the input. Passing it through iconv from
        // UTF-8 to UTF-8 turns invalid bytes into U+FFFD.
        const auto end = _in.find("\x1b%@", _pos);
        const size_t stop = end == std::string_view::npos ? _in.size() : end;
        _iconv.append(_out, "UTF-8", _in.substr(_pos, stop - _pos));
        _pos = end == std::string_view::npos ? _in.size() : end + 3;
    }

    // ESC % / F M L name STX bytes, where (M, L) is the length of everything after L.
    void _extended_segment() {
        const char f = _peek(3);
        const auto m = static_cast<unsigned char>(_peek(4));
        const auto l = static_cast<unsigned char>(_peek(5));
        _pos += 6;
        // M and L each carry seven bits. For example, M = 0x81 and L = 0x05 give 1 × 128 + 5 = 133
        // bytes.
        const size_t length = static_cast<size_t>(m & 0x7F) * 128 + (l & 0x7F);
        // std::min keeps substr from throwing when the header itself ran past the end. A length
        // beyond the input is clamped by substr.
        const std::string_view segment = _in.substr(std::min(_pos, _in.size()), length);
        _pos += length;
        const auto stx = segment.find('\x02');
        // Without STX there is no name/text split, so a non-empty segment becomes a single U+FFFD.
        if (stx == std::string_view::npos) {
            if (!segment.empty()) _out += REPLACEMENT;
            return;
        }
        const int width = f >= '1' && f <= '4' ? f - '0' : 1;
        const char* encoding = extended_encoding(segment.substr(0, stx), width);
        const std::string_view text = segment.substr(stx + 1);
        if (encoding) {
            _iconv.append(_out, encoding, text);
        } else if (!text.empty()) {
            _out += REPLACEMENT;
        }
    }

    // A run of characters of one half (GL or GR) in its designated set.
    void _characters(const Charset& set, bool right) {
        // Takes the longest run of bytes in the same half, then converts the whole run at once
        // according to the set's kind.
        const size_t start = _pos;
        const auto in_half = [&](unsigned char c) {
            return right ? c >= 0xA0 : (c > 0x20 && c < 0x7F);
        };
        while (_pos < _in.size() && in_half(static_cast<unsigned char>(_in[_pos]))) ++_pos;
        const std::string_view run = _in.substr(start, _pos - start);

        switch (set.kind) {
            // ASCII and JIS Roman apply only to GL, and Latin-1 and the other 96-character sets
            // only to GR. A run in the wrong half falls through to the U+FFFD loop.
            case Kind::ascii:
                if (!right) {
                    _out += run;
                    return;
                }
                break;
            case Kind::jis_roman:
                if (!right) {
                    for (char c : run) {
                        if (c == 0x5C)
                            append_code_point(_out, 0xA5);
                        else if (c == 0x7E)
                            append_code_point(_out, 0x203E);
                        else
                            _out += c;
                    }
                    return;
                }
                break;
            case Kind::latin1:
                if (right) {
                    for (char c : run) append_code_point(_out, static_cast<unsigned char>(c));
                    return;
                }
                break;
            case Kind::katakana: {
                std::string euc;
                for (char c : run) {
                    // OR-ing in 0x80 maps both the GL 0x21–0x5F and the GR 0xA1–0xDF ranges onto
                    // 0xA1–0xDF. Each such byte is then prefixed with 0x8E for EUC-JP; for
                    // example, GL 0x31 becomes 0x8E 0xB1.
                    const auto v = static_cast<unsigned char>(c | 0x80);
                    if (v < 0xA1 || v > 0xDF) {
                        euc += '\xFF';  // not a katakana code: let iconv reject it
                    } else {
                        euc += '\x8E';
                        euc += static_cast<char>(v);
                    }
                }
                _iconv.append(_out, "EUC-JP", euc);
                return;
            }
            case Kind::single96:
                if (right) {
                    _iconv.append(_out, set.iconv, run);
                    return;
                }
                break;
            case Kind::double94: {
                std::string euc(run);
                // Setting the high bit gives the EUC form whichever half the run came from. An
                // odd-length run leaves a trailing byte that iconv reports as incomplete, which
                // yields U+FFFD.
                for (char& c : euc) c = static_cast<char>(c | 0x80);
                _iconv.append(_out, set.iconv, euc);
                return;
            }
            case Kind::unknown:
                break;
        }
        // One U+FFFD per `width` bytes, rounding up. For example, a three-byte run in a width-2
        // set gives two (i = 0 and i = 2).
        for (size_t i = 0; i < run.size(); i += static_cast<size_t>(set.width)) _out += REPLACEMENT;
    }

    std::string_view _in;
    size_t _pos = 0;
    std::string _out;
    // These defaults let a STRING value, which has no escapes, decode as ASCII plus Latin-1.
    // Designations persist across UTF-8 and extended segments.
    Charset _gl{Kind::ascii};
    Charset _gr{Kind::latin1};
    Iconv _iconv;
};

}  // namespace

// A fresh Decoder is made for each call, so designations and iconv descriptors are never shared
// between calls or threads.
std::string compound_text_to_utf8(std::string_view bytes) {
    return Decoder(bytes).run();
}

}  // namespace platform::x11
