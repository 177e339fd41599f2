// The supervisor backend for real under Wine: which process may be this one's supervisor.
#include "platform/supervisor.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>

#include "child_helper.h"
#include "platform/child.h"
#include "platform/windows/win32.h"

// Declared one by one: the fixture's name is also platform::Supervisor's.
using platform::child_exit_code;
using platform::child_pid;
using platform::ChildHandle;
using platform::own_pid;
using platform::spawn_child;
using platform::supervisor_gone;
using platform::watch_supervisor;
using test_support::helper_argv;
using test_support::REPORT_VAR;
using test_support::SLEEP_VAR;
using test_support::utf8;

// A scratch folder for the child that stands for a younger process.
class Supervisor : public test_support::ScratchFolder {};

TEST_F(Supervisor, OnlyAProcessOlderThanThisOneCanBeItsSupervisor) {
    EXPECT_FALSE(supervisor_gone(*watch_supervisor(own_pid())));
    EXPECT_EQ(own_pid(), static_cast<int>(::GetCurrentProcessId()));
    ChildHandle younger = spawn_child(
        helper_argv({}), utf8(dir),
        {std::string(REPORT_VAR) + "=" + utf8(dir / "report.txt"), std::string(SLEEP_VAR) + "=1"});
    EXPECT_EQ(child_exit_code(*younger), std::nullopt);
    EXPECT_TRUE(supervisor_gone(*watch_supervisor(child_pid(*younger))));
    const int pid = child_pid(*younger);
    younger.reset();
    // Gone altogether, or its id taken by a process younger still.
    EXPECT_TRUE(supervisor_gone(*watch_supervisor(pid)));
}
