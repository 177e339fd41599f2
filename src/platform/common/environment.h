// The environment a child starts with: this process's, with the entries its caller adds in place
// of the variables of the same names. One rule for both systems, which differ only in whether a
// name's letter case counts.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace platform::environment {

// Throws std::invalid_argument unless each entry is "NAME=VALUE" with a name.
void check_entries(const std::vector<std::string>& entries);

enum class Names {
    exact,               // Linux
    ascii_case_ignored,  // Windows
};

// `own` without the entries whose name one of `added` has, in their order, then `added`. A name
// is what comes before the first "=" after the first character, so that Windows' per-drive
// folders ("=C:=C:\dir") have names of their own, which no added entry replaces.
template <typename Char>
std::vector<std::basic_string<Char>> merged(const std::vector<std::basic_string_view<Char>>& own,
                                            const std::vector<std::basic_string<Char>>& added,
                                            Names names);

}  // namespace platform::environment
