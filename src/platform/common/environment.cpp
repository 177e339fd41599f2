/*
 * Builds the environment a child starts with: check_entries rejects added entries without a name,
 * and merged keeps each inherited entry that no added entry names, then appends the added ones,
 * with name_of giving the key both sides are compared by.
 */
#include "platform/common/environment.h"

#include <algorithm>
#include <stdexcept>

#include "base/text.h"

namespace platform::environment {

namespace {

// The name part of an entry, with its "=", as `names` compares it.
template <typename Char>
std::basic_string<Char> name_of(std::basic_string_view<Char> entry, Names names) {
    // Searching from index 1 keeps a leading "=" in the name, so "=C:=C:\dir" gets the name "=C:="
    // rather than "=".
    const auto equals = entry.find(Char('='), 1);
    // The "=" stays in the name, so "PATH=" never matches "PATHEXT="; an entry without any "=" is
    // its name as a whole.
    std::basic_string<Char> name(
        entry.substr(0, equals == std::basic_string_view<Char>::npos ? entry.size() : equals + 1));
    // Windows names compare lowered, so an added "Path=x" replaces an inherited "PATH=y".
    if (names == Names::ascii_case_ignored) base::ascii_lower_in_place(name);
    return name;
}

}  // namespace

void check_entries(const std::vector<std::string>& entries) {
    // An empty entry fails the find first, so front() is never reached on it.
    for (const std::string& entry : entries)
        if (entry.find('=') == std::string::npos || entry.front() == '=')
            throw std::invalid_argument("not a NAME=VALUE environment entry: " + entry);
}

template <typename Char>
std::vector<std::basic_string<Char>> merged(const std::vector<std::basic_string_view<Char>>& own,
                                            const std::vector<std::basic_string<Char>>& added,
                                            Names names) {
    std::vector<std::basic_string<Char>> added_names;
    for (const auto& entry : added)
        added_names.push_back(name_of(std::basic_string_view<Char>(entry), names));
    std::vector<std::basic_string<Char>> out;
    for (const std::basic_string_view<Char> entry : own) {
        const auto name = name_of(entry, names);
        if (std::find(added_names.begin(), added_names.end(), name) == added_names.end())
            out.emplace_back(entry);
    }
    // All added entries follow the kept ones in their given order, duplicates among them included.
    out.insert(out.end(), added.begin(), added.end());
    return out;
}

// The template is defined only in this file, so callers link against these two instantiations.
template std::vector<std::string> merged(const std::vector<std::string_view>&,
                                         const std::vector<std::string>&, Names);
template std::vector<std::wstring> merged(const std::vector<std::wstring_view>&,
                                          const std::vector<std::wstring>&, Names);

}  // namespace platform::environment
