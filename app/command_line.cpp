#include "app/command_line.h"

#include "net/build_hosts.h"
#include "net/connection_log.h"
#include "net/race.h"
#include "update/trust.h"

LauncherArguments read_launcher_arguments(const std::vector<std::string>& args) {
  LauncherArguments a;
  if (args.empty()) return a;
  if (args.size() == 1 && (args[0] == "--help" || args[0] == "-h")) {
    a.kind = LauncherArguments::help;
  } else if (args.size() == 1 && args[0] == "--version") {
    a.kind = LauncherArguments::version;
  } else {
    a.kind = LauncherArguments::usage_error;
    a.error = args[0] == "--help" || args[0] == "--version" || args[0] == "-h"
                  ? args[0] + " goes alone"
                  : "unknown argument \"" + args[0] + "\"";
  }
  return a;
}

std::string launcher_usage_text(const std::string& program) {
  return "Usage: " + program + "\n       " + program +
         " --help | --version\n"
         "\n"
         "The ravenmoor launcher, started without arguments from the game folder (where it is installed as\n"
         "ravenmoor.launcher.exe): it brings the game files up to date from its update hosts, keeps itself\n"
         "current, and starts the game client of the edition the player picks.\n"
         "\n"
         "It shows a GTK window when DISPLAY or WAYLAND_DISPLAY is set, and runs in the terminal otherwise:\n"
         "z play Zenith, s play Solstice, r Refresh, w Windowed, b Borderless, d Double size, e English,\n"
         "n Espa\xC3\xB1ol, q close. When standard input is not a terminal it reads the same letters\n"
         "from it (printf 'wz' | ./ravenmoor.launcher.exe), and the end of the input closes it once it is\n"
         "idle.\n"
         "\n"
         "  --help     this text\n"
         "  --version  the launcher's version, the update hosts it asks and the updates it takes\n"
         "\n"
         "Exit status: 0 up to date (or a game client was started), 1 the update failed, 2 offline (the\n"
         "game was played with the local files) or an argument not understood, 3 restarted for a\n"
         "self-update, 4 Play found modified important files, 5 closed before its check had ended.\n";
}

std::string launcher_version_text() {
  std::string text = std::string(launcher_title) + " " RAVENMOOR_VERSION " (" + build_label() + " build)\n";
  const UpdateTrust trust = build_update_trust();
  text += "update hosts:";
  for (const UpdateHost& host : hosts_to_race(update_hosts(), trust.require_https)) text += " " + host;
  text += "\nsigned updates: ";
  text += trust.key ? "required, public key " + public_key_text(*trust.key) : std::string("not required");
  text += trust.require_https ? "\nhttps only: yes\n" : "\nhttps only: no\n";
  return text;
}
