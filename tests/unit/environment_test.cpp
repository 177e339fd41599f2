// The environment a child starts with, by the rule both systems share.
#include "platform/common/environment.h"

#include <gtest/gtest.h>

#include <stdexcept>
#include <string>
#include <vector>

namespace environment = platform::environment;
using environment::Names;

TEST(ChildEnvironment, AddedEntriesTakeThePlaceOfTheirNamesOnly) {
    // Two spellings of LANG, an entry starting with "=", and an empty value test how names are
    // told apart.
    const std::vector<std::string_view> own = {"PATH=/bin", "LANG=C", "Lang=zh",
                                               "=C:=C:\\v", "EMPTY=", "HOME=/home/u"};
    struct Case {
        const char* what;
        // How names compare: exactly, or with ASCII letters folded.
        Names names;
        std::vector<std::string> added;
        std::vector<std::string> merged;
    };
    const std::vector<Case> cases = {
        {"nothing added", Names::exact, {}, {own.begin(), own.end()}},
        {"one replaced, one new, in their order after the rest",
         Names::exact,
         {"NEW=直播 = 伴侣", "PATH=/usr/bin"},
         {"LANG=C", "Lang=zh", "=C:=C:\\v", "EMPTY=", "HOME=/home/u", "NEW=直播 = 伴侣",
          "PATH=/usr/bin"}},
        {"letter case counts",
         Names::exact,
         {"lang=en"},
         {"PATH=/bin", "LANG=C", "Lang=zh", "=C:=C:\\v", "EMPTY=", "HOME=/home/u", "lang=en"}},
        {"letter case ignored: both spellings go",
         Names::ascii_case_ignored,
         {"lang=en"},
         {"PATH=/bin", "=C:=C:\\v", "EMPTY=", "HOME=/home/u", "lang=en"}},
        // A name is a whole name: neither a prefix nor the value's "=" makes another match.
        {"prefixes and values are not names",
         Names::exact,
         {"HOM=x", "EMPTY=="},
         {"PATH=/bin", "LANG=C", "Lang=zh", "=C:=C:\\v", "HOME=/home/u", "HOM=x", "EMPTY=="}},
    };
    // Kept entries stay in their order, then the added ones follow in theirs. Adding PATH=/usr/bin
    // drops PATH=/bin from the front and appends the new entry.
    for (const Case& c : cases)
        EXPECT_EQ(environment::merged(own, c.added, c.names), c.merged) << c.what;

    // UTF-16, as Windows keeps it; only ASCII letters fold.
    EXPECT_EQ(environment::merged<wchar_t>({L"Path=C:\\w", L"ÄB=1", L"=D:=D:\\"},
                                           {L"PATH=C:\\x", L"äb=2"}, Names::ascii_case_ignored),
              (std::vector<std::wstring>{L"ÄB=1", L"=D:=D:\\", L"PATH=C:\\x", L"äb=2"}));
}

TEST(ChildEnvironment, OnlyNameEqualsValueEntriesAreTaken) {
    // An empty value and a value holding "=" are accepted.
    EXPECT_NO_THROW(environment::check_entries({"A=", "B=c=d", "直播=伴侣"}));
    // Rejected: no "=", an empty name, and an empty string.
    for (const char* bad : {"NO_EQUALS", "=value", "", "="})
        EXPECT_THROW(environment::check_entries({"A=1", bad}), std::invalid_argument) << bad;
}
