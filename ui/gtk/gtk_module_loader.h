#pragma once
#include <memory>

#include "app/launcher_app.h"

// The GTK window out of the module the launcher carries; nothing when it cannot be loaded (the
// reason goes to the standard error) or GTK cannot open the display. Only a start with a display
// pays for loading GTK and the libraries under it.
std::unique_ptr<Frontend> load_gtk_frontend();
