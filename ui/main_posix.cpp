// The Linux launcher: the GTK window on a desktop, the terminal without a display.
#include <cstdlib>
#include <memory>

#include "app/launcher_app.h"
#include "ui/gtk/gtk_module_loader.h"
#include "ui/terminal/terminal_frontend.h"

int main() {
  std::unique_ptr<Frontend> frontend;
  const char* x11 = std::getenv("DISPLAY");
  const char* wayland = std::getenv("WAYLAND_DISPLAY");
  if ((x11 && *x11) || (wayland && *wayland)) frontend = load_gtk_frontend();
  if (!frontend) frontend = make_terminal_frontend();
  CLauncherApp app;
  return app.InitInstance(*frontend);
}
