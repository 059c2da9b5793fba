#pragma once
#include <memory>

#include "app/launcher_app.h"

// The launcher in a terminal: status lines and bars drawn in place, single keys for the controls;
// plain lines and letters from standard input when it runs in a pipe.
std::unique_ptr<Frontend> make_terminal_frontend();
// The same on other descriptors (a pipe, a file, a pseudo-terminal): keys are read from input, the
// window is written to output. When error_output (where the launcher's error stream goes) is the
// terminal the window is drawn on, what the launcher writes to its error stream while the window is
// open is drawn above the window instead. All stay open and are the caller's.
std::unique_ptr<Frontend> make_terminal_frontend(int input, int output, int error_output = -1);
