#include "publish/command_line.h"

#include <limits>

namespace publish {

namespace {

bool parse_number(const std::string& text, int low, int high, int& value) {
  if (text.empty() || text.size() > 9) return false;
  long long v = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return false;
    v = v * 10 + (c - '0');
  }
  if (v < low || v > high) return false;
  value = static_cast<int>(v);
  return true;
}

}  // namespace

std::string usage_text() {
  return R"(Usage: ravenmoor-publish --version N --launcher FILE [options] GAME_DIR OUT_DIR

Writes what an update host serves into OUT_DIR: Patch.txt (lines end in LF) and one zip
archive per file of GAME_DIR (<path>.zip), plus ravenmoor.launcher_2.exe.zip made from FILE.

  --version N      patch version written as launcher.ver, 1 to 65535; raise it whenever
                   game files change, or players who are up to date will not check them
  --launcher FILE  the launcher executable offered as the self-update
  --jobs N         worker threads (default: one per hardware thread)
  --level N        deflate level, 1 (fastest) to 12 (smallest); default 2
  --rewrite-all    write every archive again, even when its content is unchanged
  --help           this text

Running it again writes only the archives whose content changed (the previous Patch.txt
and the archive's own directory are compared with the file), replaces Patch.txt after
them and then removes the archives of files that left GAME_DIR. Every file is written
under a temporary name and renamed when complete; a run that fails or is interrupted
leaves OUT_DIR as it was.

Not published: symbolic links and special files (refused), files of 2 GiB or more
(refused), names with "*", line breaks, control characters, bytes outside ASCII,
"\" or characters Windows forbids (refused), names differing only in case (refused),
and, at the top of GAME_DIR, the launcher's own files ravenmoor.launcher.exe,
ravenmoor.launcher_2.exe, Patch.txt, launcher.cfg, last_conn.log, and the --launcher
file wherever it lies in GAME_DIR (skipped). OUT_DIR and GAME_DIR must not lie inside
one another.

On a terminal a progress line is shown and unchanged files are only counted; otherwise
every file gets a line. Exit status: 0 done, 1 refused or failed, 2 bad arguments,
130 interrupted.
)";
}

CommandLine parse_command_line(const std::vector<std::string>& args) {
  CommandLine cl;
  std::vector<std::string> positional;
  bool version_seen = false, options_end = false;
  auto fail = [&](std::string message) {
    cl.kind = CommandLine::usage_error;
    cl.error = std::move(message);
    return cl;
  };
  for (std::size_t i = 0; i < args.size(); ++i) {
    std::string arg = args[i];
    if (options_end || arg.empty() || arg[0] != '-' || arg == "-") {
      positional.push_back(arg);
      continue;
    }
    if (arg == "--") {
      options_end = true;
      continue;
    }
    if (arg == "--help" || arg == "-h") {
      cl.kind = CommandLine::help;
      return cl;
    }
    if (arg == "--rewrite-all") {
      cl.options.rewrite_all = true;
      continue;
    }
    std::string value;
    const std::size_t eq = arg.find('=');
    if (eq != std::string::npos) {
      value = arg.substr(eq + 1);
      arg.resize(eq);
    } else if (arg == "--version" || arg == "--launcher" || arg == "--jobs" || arg == "--level") {
      if (i + 1 >= args.size()) return fail(arg + " needs a value");
      value = args[++i];
    }
    if (arg == "--version") {
      if (!parse_number(value, 0, std::numeric_limits<int>::max(), cl.options.version) ||
          cl.options.version < lowest_version || cl.options.version > highest_version)
        return fail("--version takes a whole number from " + std::to_string(lowest_version) + " to " +
                    std::to_string(highest_version) + ", not \"" + value + "\"");
      version_seen = true;
    } else if (arg == "--launcher") {
      if (value.empty()) return fail("--launcher needs a file");
      cl.options.launcher = value;
    } else if (arg == "--jobs") {
      int jobs = 0;
      if (!parse_number(value, 1, 256, jobs)) return fail("--jobs takes a number from 1 to 256");
      cl.options.jobs = static_cast<unsigned>(jobs);
    } else if (arg == "--level") {
      if (!parse_number(value, 1, 12, cl.options.level)) return fail("--level takes a number from 1 to 12");
    } else {
      return fail("unknown option " + arg);
    }
  }
  if (!version_seen) return fail("--version is missing");
  if (cl.options.launcher.empty()) return fail("--launcher is missing");
  if (positional.size() != 2) return fail("give the game folder and the output folder");
  cl.options.game_folder = positional[0];
  cl.options.output_folder = positional[1];
  cl.kind = CommandLine::run;
  return cl;
}

}  // namespace publish
