// The Linux launcher: the GTK window on a desktop, the terminal without a display.
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>
#include <vector>

#include "app/command_line.h"
#include "app/launcher_app.h"
#include "ui/gtk/gtk_module_loader.h"
#include "ui/terminal/terminal_frontend.h"

int main(int argc, char** argv) {
  // Answered before anything looks at the current folder: asking what the program is must not
  // turn that folder into a game folder.
  const LauncherArguments arguments =
      read_launcher_arguments(std::vector<std::string>(argv + 1, argv + argc));
  const std::string program = argc > 0 && argv[0] && *argv[0] ? argv[0] : "ravenmoor.launcher.exe";
  switch (arguments.kind) {
    case LauncherArguments::help:
      std::fputs(launcher_usage_text(program).c_str(), stdout);
      return 0;
    case LauncherArguments::version:
      std::fputs(launcher_version_text().c_str(), stdout);
      return 0;
    case LauncherArguments::usage_error:
      std::fprintf(stderr, "%s: %s\n%s", program.c_str(), arguments.error.c_str(),
                   launcher_usage_text(program).c_str());
      return exit_bad_arguments;
    case LauncherArguments::run:
      break;
  }
  std::unique_ptr<Frontend> frontend;
  const char* x11 = std::getenv("DISPLAY");
  const char* wayland = std::getenv("WAYLAND_DISPLAY");
  if ((x11 && *x11) || (wayland && *wayland)) frontend = load_gtk_frontend();
  if (!frontend) frontend = make_terminal_frontend();
  CLauncherApp app;
  return app.InitInstance(*frontend);
}
