#pragma once
// What the Linux launcher does with the arguments of its command line. A player's launcher is started
// without any, by the player or by its own self-update; someone at a terminal may ask what it is. The
// answers are printed and the program ends: nothing of the game folder, the settings or the log is
// touched.
#include <string>
#include <vector>

struct LauncherArguments {
  enum Kind { run, help, version, usage_error } kind = run;
  std::string error;  // usage_error: what was not understood
};

// Reads the arguments after the program's name.
LauncherArguments read_launcher_arguments(const std::vector<std::string>& args);

// The exit status of a command line the launcher does not understand, as is usual for programs.
inline constexpr int exit_bad_arguments = 2;

// What --help prints: how the launcher is used, its keys, its exit statuses.
std::string launcher_usage_text(const std::string& program);
// What --version prints: the version and kind of build, the hosts it asks and what it trusts.
std::string launcher_version_text();
