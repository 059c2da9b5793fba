#include "ui/gtk/gtk_frontend.h"

// Placeholder until the GTK window lands: the terminal serves meanwhile.
std::unique_ptr<Frontend> make_gtk_frontend() { return nullptr; }
