#pragma once
#include <memory>

#include "app/launcher_app.h"

// The launcher in a terminal: status lines and bars drawn in place, single keys for the controls;
// plain lines and letters from standard input when it runs in a pipe.
std::unique_ptr<Frontend> make_terminal_frontend();
