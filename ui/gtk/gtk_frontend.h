#pragma once
#include <memory>

#include "app/launcher_app.h"

// The GTK 3 window; nothing when GTK cannot open the display.
std::unique_ptr<Frontend> make_gtk_frontend();
