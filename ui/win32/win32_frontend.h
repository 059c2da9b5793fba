#pragma once
#include <memory>

#include "app/launcher_app.h"

// The launcher's Win32 dialog, made from dialog template 102 of the running executable's resources
// (ui/win32/launcher.rc must be compiled into it). Initialises the common controls it uses.
std::unique_ptr<Frontend> make_win32_frontend();
