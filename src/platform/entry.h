// The program's own entry: each platform's process entry (main, wmain) calls it with the
// arguments as UTF-8. The program defines it; the platform never includes the program's headers.
#pragma once

// Returns the process's exit status.
int framewarden_main(int argc, char** argv);
