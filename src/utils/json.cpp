/*
 * Moves config values between a variant tree and JSON text in both directions. parse_json drops a
 * byte-order mark, refuses NaN or Inf tokens followed by a fraction or exponent, then drives
 * RapidJSON's event reader into JsonBuilder, which keeps stacks of open containers and pending
 * keys and turns each number's text into an int64, uint64 or double through number_value.
 * append_json recurses over the variant, indenting two spaces per level with EOL line ends, or
 * writing one line when the level is negative, and leaves doubles to format_double and strings to
 * append_string. to_text builds on the one-line form.
 */
#include "utils/json.h"

#include <rapidjson/encodedstream.h>
#include <rapidjson/error/en.h>
#include <rapidjson/memorystream.h>
#include <rapidjson/reader.h>

#include <algorithm>
#include <charconv>
#include <cmath>
#include <stdexcept>

#include "utils/files.h"

namespace utils {

std::optional<double> number_as_double(const Json& v) {
    if (const auto* i = v.get_if<std::int64_t>()) return static_cast<double>(*i);
    if (const auto* u = v.get_if<std::uint64_t>()) return static_cast<double>(*u);
    if (const auto* d = v.get_if<double>()) return *d;
    return std::nullopt;
}

bool is_unset(const Json& v) {
    return std::visit(
        [](const auto& x) {
            using T = std::decay_t<decltype(x)>;
            // bool is tested before the arithmetic case because bool is itself arithmetic; that
            // case then covers int64, uint64 and double, and the last branch covers text, lists
            // and objects.
            if constexpr (std::is_same_v<T, std::nullptr_t>)
                return true;
            else if constexpr (std::is_same_v<T, bool>)
                return !x;
            else if constexpr (std::is_arithmetic_v<T>)
                return x == 0;
            else
                return x.empty();
        },
        v.value);
}

std::string format_double(double v) {
    if (std::isnan(v)) return "NaN";
    if (std::isinf(v)) return v < 0 ? "-Infinity" : "Infinity";

    // Shortest round-trip digits, then laid out with the fraction and exponent rules above.
    char buf[64];
    // Scientific form with no precision gives the shortest digits that read back as v, e.g. 1234.5
    // becomes "1.2345e+03".
    auto res = std::to_chars(buf, buf + sizeof buf, v, std::chars_format::scientific);
    std::string_view sci(buf, static_cast<size_t>(res.ptr - buf));
    std::string out;
    if (sci.front() == '-') {
        out += '-';
        sci.remove_prefix(1);
    }
    const auto e = sci.find('e');
    std::string digits;
    // The digits without the point, here "12345", with exp 3 parsed below; the layouts place the
    // point from these two alone.
    for (char c : sci.substr(0, e))
        if (c != '.') digits += c;
    int exp = 0;
    std::string_view exp_text = sci.substr(e + 1);
    if (exp_text.front() == '+') exp_text.remove_prefix(1);
    std::from_chars(exp_text.data(), exp_text.data() + exp_text.size(), exp);

    // Exponent form, e.g. 0.00001 gives digits "1", exp -5 and "1e-05"; 1e16 gives "1e+16".
    if (exp < -4 || exp >= 16) {
        out += digits[0];
        if (digits.size() > 1) out += '.' + digits.substr(1);
        out += exp < 0 ? "e-" : "e+";
        const int mag = exp < 0 ? -exp : exp;
        if (mag < 10) out += '0';
        out += std::to_string(mag);
    } else if (exp < 0) {
        // Small fractions, e.g. "1.25e-03": digits "125", exp -3, so two zeros follow the point:
        // "0.00125".
        out += "0." + std::string(static_cast<size_t>(-exp - 1), '0') + digits;
    } else {
        const auto whole = static_cast<size_t>(exp) + 1;
        // whole is the count of digits before the point: 30 is "3e+01", whole 2, padded to "30.0";
        // 1234.5 has whole 4 and splits into "1234.5".
        if (digits.size() <= whole) {
            out += digits + std::string(whole - digits.size(), '0') + ".0";
        } else {
            out += digits.substr(0, whole) + '.' + digits.substr(whole);
        }
    }
    return out;
}

namespace {

void append_string(std::string& out, std::string_view s) {
    static const char* const HEX = "0123456789abcdef";
    out += '"';
    for (size_t i = 0; i < s.size(); ++i) {
        const char c = s[i];
        // A lone UTF-16 surrogate, which only an escape in the file can give, has no UTF-8 form:
        // it goes back out as that escape, or the saved file would no longer load.
        if (static_cast<unsigned char>(c) == 0xED && i + 2 < s.size() &&
            (static_cast<unsigned char>(s[i + 1]) & 0xE0) == 0xA0) {
            // The three bytes rebuilt into the 16-bit unit: 0xD000 plus the second byte's low six
            // bits and the third's.
            const unsigned unit = 0xD000u | (static_cast<unsigned char>(s[i + 1]) & 0x3Fu) << 6 |
                                  (static_cast<unsigned char>(s[i + 2]) & 0x3Fu);
            out += "\\u";
            for (int shift = 12; shift >= 0; shift -= 4) out += HEX[(unit >> shift) & 0xf];
            i += 2;
            continue;
        }
        switch (c) {
            case '"':
                out += "\\\"";
                break;
            case '\\':
                out += "\\\\";
                break;
            case '\n':
                out += "\\n";
                break;
            case '\r':
                out += "\\r";
                break;
            case '\t':
                out += "\\t";
                break;
            case '\b':
                out += "\\b";
                break;
            case '\f':
                out += "\\f";
                break;
            default:
                if (static_cast<unsigned char>(c) < 0x20) {
                    out += "\\u00";
                    out += HEX[(c >> 4) & 0xf];
                    out += HEX[c & 0xf];
                } else {
                    out += c;
                }
        }
    }
    out += '"';
}

// `level` < 0 writes everything on one line, with ", " and ": " between items.
void append_json(std::string& out, const Json& v, int level) {
    // Children of a spread value are one level deeper; in the one-line form they stay at -1, so
    // nothing below spreads.
    const bool spread = level >= 0;
    const auto next = spread ? level + 1 : -1;
    const auto indent = [&](int n) {
        if (spread) out.append(static_cast<size_t>(2 * n), ' ');
    };
    // A comma before every item but the first; spread, each item starts its own line, otherwise a
    // space follows the comma, giving "[1, 2]".
    const auto line_break = [&](bool first) {
        if (!first) out += ',';
        if (spread)
            out += EOL;
        else if (!first)
            out += ' ';
    };
    std::visit(
        [&](const auto& x) {
            using T = std::decay_t<decltype(x)>;
            if constexpr (std::is_same_v<T, std::nullptr_t>) {
                out += "null";
            } else if constexpr (std::is_same_v<T, bool>) {
                out += x ? "true" : "false";
            } else if constexpr (std::is_same_v<T, double>) {
                out += format_double(x);
            } else if constexpr (std::is_integral_v<T>) {
                out += std::to_string(x);
            } else if constexpr (std::is_same_v<T, std::string>) {
                append_string(out, x);
            } else if constexpr (std::is_same_v<T, JsonArray>) {
                // Empty containers stay "[]" or "{}" with no line break, in both layouts.
                if (x.empty()) {
                    out += "[]";
                    return;
                }
                out += '[';
                for (size_t i = 0; i < x.size(); ++i) {
                    line_break(i == 0);
                    indent(next);
                    append_json(out, x[i], next);
                }
                // The closing bracket goes on its own line at the container's own indent, under
                // the line the container opened on.
                if (spread) out += EOL;
                indent(level);
                out += ']';
            } else {
                if (x.empty()) {
                    out += "{}";
                    return;
                }
                out += '{';
                for (size_t i = 0; i < x.size(); ++i) {
                    line_break(i == 0);
                    indent(next);
                    append_string(out, x[i].first);
                    out += ": ";
                    append_json(out, x[i].second, next);
                }
                if (spread) out += EOL;
                indent(level);
                out += '}';
            }
        },
        v.value);
}

// Deeper documents are refused rather than risking the stack on a hostile file.
constexpr int MAX_DEPTH = 512;

// Decimal exponent of the leading digit of a JSON number's text, plus one: positive for
// magnitudes of at least 1, saturating far outside double's range.
std::int64_t decimal_magnitude(std::string_view text) {
    // Worked examples: "123.4e2" counts three digits before the point and adds the exponent 2,
    // giving 5; "0.001" counts -1 for each zero after the point before the first significant
    // digit, giving -2, the exponent -3 of its leading digit plus one.
    std::int64_t magnitude = 0;
    bool significant = false, fraction = false;
    size_t i = text.starts_with('-') ? 1 : 0;
    for (; i < text.size() && text[i] != 'e' && text[i] != 'E'; ++i) {
        if (text[i] == '.') {
            fraction = true;
        } else if (!significant && text[i] == '0') {
            magnitude -= fraction;
        } else {
            significant = true;
            magnitude += !fraction;
        }
    }
    std::int64_t exponent = 0;
    bool negative = false;
    if (i < text.size()) {  // at the 'e'
        ++i;
        if (i < text.size() && (text[i] == '-' || text[i] == '+')) negative = text[i++] == '-';
        for (; i < text.size(); ++i)
            exponent = std::min<std::int64_t>(exponent * 10 + (text[i] - '0'), 1'000'000'000);
    }
    return magnitude + (negative ? -exponent : exponent);
}

// A JSON number from its text: integers exactly (int64, or uint64 above that, beyond both a
// double), others rounded correctly, too large ones infinite.
Json number_value(std::string_view text) {
    const char* first = text.data();
    const char* last = first + text.size();
    // With NaN and Infinity accepted, only those tokens put 'N' or 'I' into a number's text.
    if (text.find('N') != std::string_view::npos) return Json(std::nan(""));
    if (text.find('I') != std::string_view::npos)
        return Json(text.starts_with('-') ? -HUGE_VAL : HUGE_VAL);
    // Integer text tries int64 first and uint64 only when that is out of range, e.g.
    // 18446744073709551615; a negative beyond int64 or anything past 2^64 falls through to a
    // double.
    if (text.find_first_of(".eE") == std::string_view::npos) {
        std::int64_t i = 0;
        if (std::from_chars(first, last, i).ec == std::errc()) return Json(i);
        std::uint64_t u = 0;
        if (std::from_chars(first, last, u).ec == std::errc()) return Json(u);
    }
    double d = 0;
    // from_chars reports both overflow and underflow as out of range and leaves d untouched; the
    // magnitude decides: "1e400" (401) is infinite, "1e-400" (-399) is zero, the sign taken from
    // the text.
    if (std::from_chars(first, last, d).ec == std::errc::result_out_of_range) {
        const double zero_or_infinite = decimal_magnitude(text) > 0 ? HUGE_VAL : 0.0;
        d = text.starts_with('-') ? -zero_or_infinite : zero_or_infinite;
    }
    return Json(d);
}

// Builds a Json from the reader's events. Numbers come as their text: RapidJSON's own
// conversion of long ones reads outside its tables of powers of ten.
class JsonBuilder : public rapidjson::BaseReaderHandler<rapidjson::UTF8<>, JsonBuilder> {
  public:
    // Each completed value goes to _add, which places it in the innermost open container or, with
    // none open, makes it the root.
    bool Null() { return _add(Json()); }
    bool Bool(bool b) { return _add(Json(b)); }
    bool RawNumber(const char* text, rapidjson::SizeType length, bool) {
        return _add(number_value(std::string_view(text, length)));
    }
    bool String(const char* text, rapidjson::SizeType length, bool) {
        return _add(Json(std::string(text, length)));
    }
    // Keys wait on a stack because a nested object's keys arrive before its parent member's value
    // is done: in {"a": {"b": 1}} both "a" and "b" wait until 1 takes "b" and the inner object
    // takes "a".
    bool Key(const char* text, rapidjson::SizeType length, bool) {
        _keys.emplace_back(text, length);
        return true;
    }
    bool StartObject() { return _start_container(JsonObject{}); }
    bool StartArray() { return _start_container(JsonArray{}); }
    bool EndObject(rapidjson::SizeType) { return _end_container(); }
    bool EndArray(rapidjson::SizeType) { return _end_container(); }

    bool too_deep() const { return _too_deep; }
    Json& root() { return _root; }

  private:
    bool _start_container(Json container) {
        // Returning false stops the reader with an error; _too_deep lets parse_json name the depth
        // instead.
        if (_open.size() >= MAX_DEPTH) {
            _too_deep = true;
            return false;
        }
        _open.push_back(std::move(container));
        return true;
    }
    bool _end_container() {
        // A closed container is moved out of the stack and added to its parent, or becomes the
        // root.
        Json done = std::move(_open.back());
        _open.pop_back();
        return _add(std::move(done));
    }
    bool _add(Json value) {
        if (_open.empty()) {
            _root = std::move(value);
        } else if (auto* array = std::get_if<JsonArray>(&_open.back().value)) {
            array->push_back(std::move(value));
        } else {
            std::get<JsonObject>(_open.back().value)
                .emplace_back(std::move(_keys.back()), std::move(value));
            _keys.pop_back();
        }
        return true;
    }

    Json _root;
    std::vector<Json> _open;         // the containers being filled, outermost first
    std::vector<std::string> _keys;  // the key of each object member being read
    bool _too_deep = false;
};

// RapidJSON 1.1 goes on to read a fraction or an exponent after NaN or Inf ("-Infe205") and
// then reads past its buffer. Such a token is no JSON in any reading: refuse it beforehand.
void refuse_malformed_non_finite(std::string_view text) {
    // Only text outside strings counts; a backslash skips the next character so an escaped quote
    // never ends the string.
    bool in_string = false;
    for (size_t i = 0; i < text.size(); ++i) {
        const char c = text[i];
        if (in_string) {
            if (c == '\\')
                ++i;
            else if (c == '"')
                in_string = false;
            continue;
        }
        if (c == '"') {
            in_string = true;
            continue;
        }
        // "Infinity" is tried before "Inf": in "Infinity.5" a match on "Inf" alone would see 'i'
        // next and miss the '.'.
        for (std::string_view token : {"Infinity", "Inf", "NaN"}) {
            if (text.substr(i, token.size()) != token) continue;
            const size_t end = i + token.size();
            if (end < text.size() && (text[end] == '.' || text[end] == 'e' || text[end] == 'E'))
                throw std::runtime_error("无效的数值 (offset " + std::to_string(i) + ")");
            // The loop's ++i then resumes right after the token.
            i = end - 1;
            break;
        }
    }
}

}  // namespace

// A negative indent writes one line; 0 starts the file's layout at the outermost level.
std::string to_json(const Json& v, int indent) {
    std::string out;
    append_json(out, v, indent);
    return out;
}

std::string to_json_line(const Json& v) {
    return to_json(v, -1);
}

// Texts come back unquoted, and bool, null and non-finite doubles as the words below; every other
// value, finite doubles included, as to_json_line writes it, e.g. 30.0 or [1, 2].
std::string to_text(const Json& v) {
    if (const auto* s = v.get_if<std::string>()) return *s;
    if (const auto* b = v.get_if<bool>()) return *b ? "True" : "False";
    if (v.is<std::nullptr_t>()) return "None";
    if (const auto* d = v.get_if<double>()) {
        if (std::isnan(*d)) return "nan";
        if (std::isinf(*d)) return *d < 0 ? "-inf" : "inf";
    }
    return to_json_line(v);
}

Json parse_json(std::string_view text) {
    constexpr std::string_view BOM = "\xEF\xBB\xBF";
    // The mark is skipped before the scan so offsets in errors count from the first JSON byte.
    if (text.substr(0, BOM.size()) == BOM) text.remove_prefix(BOM.size());
    // Runs before Parse, since the reader itself would read past its buffer on such tokens.
    refuse_malformed_non_finite(text);

    rapidjson::MemoryStream bytes(text.data(), text.size());
    rapidjson::EncodedInputStream<rapidjson::UTF8<>, rapidjson::MemoryStream> stream(bytes);
    rapidjson::Reader reader;
    JsonBuilder builder;
    // NaN and Infinity are accepted, UTF-8 is validated, the iterative parser keeps nesting off
    // the call stack, and numbers arrive as text through RawNumber.
    const rapidjson::ParseResult result =
        reader.Parse<rapidjson::kParseNanAndInfFlag | rapidjson::kParseValidateEncodingFlag |
                     rapidjson::kParseIterativeFlag | rapidjson::kParseNumbersAsStringsFlag>(
            stream, builder);
    // Checked first, because the builder's refusal also shows up in result as a handler error.
    if (builder.too_deep())
        throw std::runtime_error("JSON 嵌套层数超过 " + std::to_string(MAX_DEPTH));
    if (result.IsError())
        throw std::runtime_error(std::string(rapidjson::GetParseError_En(result.Code())) +
                                 " (offset " + std::to_string(result.Offset()) + ")");
    // The root is moved out; the builder is not used again.
    return std::move(builder.root());
}

}  // namespace utils
