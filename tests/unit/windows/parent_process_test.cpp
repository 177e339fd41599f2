// The parent process facility for real under Wine: which process may be this one's parent.
#include "platform/parent_process.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>

#include "child_helper.h"
#include "platform/child.h"
#include "platform/windows/win32.h"

// Declared one by one: the fixture's name is also platform::ParentProcess's.
using platform::child_exit_code;
using platform::child_pid;
using platform::ChildHandle;
using platform::hold_parent_process;
using platform::own_pid;
using platform::parent_process_gone;
using platform::spawn_child;
using test_support::helper_argv;
using test_support::REPORT_VAR;
using test_support::SLEEP_VAR;
using test_support::utf8;

// A scratch folder for the child that stands for a younger process.
class ParentProcess : public test_support::ScratchFolder {};

TEST_F(ParentProcess, OnlyAProcessOlderThanThisOneCanBeItsSupervisor) {
    EXPECT_FALSE(parent_process_gone(*hold_parent_process(own_pid())));
    EXPECT_EQ(own_pid(), static_cast<int>(::GetCurrentProcessId()));
    ChildHandle younger = spawn_child(
        helper_argv({}), utf8(dir),
        {std::string(REPORT_VAR) + "=" + utf8(dir / "report.txt"), std::string(SLEEP_VAR) + "=1"});
    EXPECT_EQ(child_exit_code(*younger), std::nullopt);
    EXPECT_TRUE(parent_process_gone(*hold_parent_process(child_pid(*younger))));
    const int pid = child_pid(*younger);
    younger.reset();
    // Gone altogether, or its id taken by a process younger still.
    EXPECT_TRUE(parent_process_gone(*hold_parent_process(pid)));
}
