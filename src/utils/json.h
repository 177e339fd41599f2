// JSON values as config.json holds them, their text in the file's layout and on one line, and
// the reader.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

namespace utils {

struct Json;
using JsonArray = std::vector<Json>;
using JsonObject = std::vector<std::pair<std::string, Json>>;  // keeps key order

struct Json {
    // Integers beyond int64 but within uint64 keep their exact value.
    using Value = std::variant<std::nullptr_t, bool, std::int64_t, std::uint64_t, double,
                               std::string, JsonArray, JsonObject>;
    Value value;

    Json() : value(nullptr) {}
    template <typename T>
    requires std::is_constructible_v<Value, T&&> Json(T&& v) : value(std::forward<T>(v)) {}
    Json(int v) : value(std::int64_t{v}) {}
    Json(const char* v) : value(std::string(v)) {}

    template <typename T>
    bool is() const {
        return std::holds_alternative<T>(value);
    }
    template <typename T>
    const T* get_if() const {
        return std::get_if<T>(&value);
    }
    bool is_number() const { return is<std::int64_t>() || is<std::uint64_t>() || is<double>(); }

    friend bool operator==(const Json&, const Json&) = default;
};

// null, false, zero, empty text, empty list or empty object.
bool is_unset(const Json& v);

// A number's value as a double (integers beyond 2^53 rounded to the nearest); none for any
// other value.
std::optional<double> number_as_double(const Json& v);

// The shortest text that reads back as the same double: a fraction always (30.0, 0.5), an
// exponent of two digits or more only below 1e-4 or from 1e16 up (1e-05, 1e+16), and NaN,
// Infinity, -Infinity.
std::string format_double(double v);
// The JSON text of a value in the file's layout, nested at `indent` levels.
std::string to_json(const Json& v, int indent = 0);
// The JSON text of a value on one line, for log messages: [1, 2], {"a": 1}.
std::string to_json_line(const Json& v);
// A value's text as a keyword or a menu line shows a value of any type: a text unquoted, True,
// False and None, nan and inf, numbers and containers as to_json_line writes them.
std::string to_text(const Json& v);

// The value of a JSON text (UTF-8, a leading byte-order mark skipped, NaN and Infinity taken),
// integers exactly (int64, uint64 above that, a double beyond both), other numbers correctly
// rounded, too large ones infinite. Throws std::runtime_error naming what is wrong and where.
Json parse_json(std::string_view text);

}  // namespace utils
