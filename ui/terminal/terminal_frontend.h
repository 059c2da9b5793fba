#pragma once
#include <memory>

#include "app/launcher_app.h"

// The launcher in a terminal: status lines and bars drawn in place, single keys for the controls;
// plain lines and letters from standard input when it runs in a pipe.
std::unique_ptr<Frontend> make_terminal_frontend();
// The same on other descriptors (a pipe, a file, a pseudo-terminal): keys are read from input, the
// window is written to output. Both stay open and are the caller's.
std::unique_ptr<Frontend> make_terminal_frontend(int input, int output);
