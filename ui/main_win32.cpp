// The Windows launcher, ravenmoor.launcher.exe: the Win32 dialog. Linked as a GUI program, so main is
// entered without a console.
#include "app/launcher_app.h"
#include "platform/module.h"
#include "ui/win32/win32_frontend.h"

int main() {
  // Before anything can load a library: a DLL dropped into the game folder under a system name must
  // never be the one that loads.
  platform::harden_dll_loading();
  const auto frontend = make_win32_frontend();
  CLauncherApp app;
  return app.InitInstance(*frontend);
}
