// A child process: started from an argument list, waited for with a time-out, ended by force.
#pragma once

#include <optional>
#include <string>
#include <vector>
#include "platform/owned.h"

namespace platform {

struct Child;
// Kills and reaps a child that is still running, so none is ever left behind.
using ChildHandle = Owned<Child>;

// Starts argv[0] (a full path) with `argv`, never through a shell, in `working_dir`, without a
// window, its standard streams inherited. A child that this process ends by force, or that
// outlives it, is not ended with it: one that must not outlive this process watches it itself
// (platform/parent_process.h), so that it can end in order. The child has this
// process's environment with the "NAME=VALUE" entries of `environment` added, each replacing a
// variable of that name. Throws std::invalid_argument for no program or an entry that is not
// "NAME=VALUE", std::system_error when the system refuses. Any thread.
ChildHandle spawn_child(const std::vector<std::string>& argv, const std::string& working_dir,
                        const std::vector<std::string>& environment = {});

// The exit code once the child has ended (minus the signal number when a signal ended it), else
// none; never blocks. Throws std::system_error. One thread at a time per child.
std::optional<int> child_exit_code(Child& child);

// Waits up to `seconds` for the child to end, without polling; true when it has ended. The
// tray thread's icon stays served meanwhile: on Windows the calling thread's messages, on Linux
// the main loop when the calling thread runs it, are dispatched inside the wait, so a tray
// thread stopping its child still answers its menu.
// Throws std::system_error. One thread at a time per child.
bool wait_child(Child& child, double seconds);

// Asks the child to end (SIGTERM; TerminateProcess on Windows). Throws std::system_error.
// One thread at a time per child.
void terminate_child(Child& child);

// Ends the child at once (SIGKILL; TerminateProcess on Windows). Throws std::system_error.
// One thread at a time per child.
void kill_child(Child& child);

// The child's process id, for the tests that look at the process through the system (the
// program itself never needs it). Any thread.
int child_pid(const Child& child);

// What a program run to its end said: its exit code (as child_exit_code gives it) and all it
// wrote on its standard output.
struct ChildOutput {
    int exit_code = 0;
    std::string output;
};

// Runs argv[0] (a full path) with `argv` in `working_dir`, as spawn_child does but with its
// standard output read, and waits up to `seconds` for it to end, without serving any loop; a
// child still running then is killed and none returned. Throws std::system_error when the
// system refuses. Any thread.
std::optional<ChildOutput> run_child_output(const std::vector<std::string>& argv,
                                            const std::string& working_dir, double seconds);

}  // namespace platform
