// The process scan for real under Wine.
#include "platform/procs.h"

#include <gtest/gtest.h>

#include <string>

#include "platform/executable.h"

using namespace platform;

TEST(ProcessScan, OwnProcessFoundByNameAndPathAndTheWalkStopsAtAMatch) {
    const std::string own = executable_path();
    bool found = false;
    int after = 0;
    // When the visitor returns true, the walk stops and find_process returns true. When it returns
    // false, the walk goes on.
    EXPECT_TRUE(find_process([&](const ProcessInfo& p) {
        // Any call after a match raises after, so a final zero proves the walk stopped at the
        // match.
        if (found) ++after;
        if (p.name == "unit_tests.exe" && p.path == own) found = true;
        return found;
    }));
    EXPECT_EQ(after, 0);
    int seen = 0;
    // A visitor that never matches walks every process and gets false. A seen count above 1 shows
    // more than this process was listed.
    EXPECT_FALSE(find_process([&](const ProcessInfo&) { return ++seen, false; }));
    EXPECT_GT(seen, 1);
}
