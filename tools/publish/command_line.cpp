#include "publish/command_line.h"

#include <array>
#include <limits>

#include "update/statement.h"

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

// The mode an option belongs to, so that an option given to another mode can be named in the error.
enum class Mode { publish, upload, audit, several };

// What the arguments said before the mode is decided: the values read so far and the options given.
struct Given {
  CommandLine cl;
  std::vector<std::string> positional;
  bool options_end = false;  // after "--" every argument is positional
  bool version = false, audit = false, jobs = false, deep = false, valid_days = false, channel = false;
  std::vector<std::string> publish_only, upload_only, audit_only;  // in the order given

  void note(Mode mode, const std::string& name) {
    if (mode == Mode::publish) publish_only.push_back(name);
    if (mode == Mode::upload) upload_only.push_back(name);
    if (mode == Mode::audit) audit_only.push_back(name);
  }
  bool uploading() const { return !cl.upload_options.remotes.empty(); }
  // No option of another mode and no folder or address.
  bool alone() const {
    return publish_only.empty() && upload_only.empty() && audit_only.empty() && !uploading() && !audit &&
           positional.empty();
  }
};

using Taken = Result<void, Error>;

template <typename Into>
Taken text_into(const std::string& value, Into& into, const char* words_when_empty) {
  if (value.empty()) return misused(words_when_empty);
  into = value;
  return {};
}

Taken number_into(const std::string& value, int low, int high, int& into, const char* words) {
  if (!parse_number(value, low, high, into)) return misused(words);
  return {};
}

struct Option {
  const char* name;
  bool takes_value;  // a switch is only ever given whole, never as NAME=VALUE
  Mode mode;
  Taken (*take)(Given& given, const std::string& value);
};

using V = const std::string&;

// Each option's check of its value, and where the value goes.
constexpr auto option_table = std::to_array<Option>({
      {"--rewrite-all", false, Mode::publish,
       [](Given& g, V) -> Taken {
         g.cl.options.rewrite_all = true;
         return {};
       }},
      {"--dry-run", false, Mode::upload,
       [](Given& g, V) -> Taken {
         g.cl.upload_options.dry_run = true;
         return {};
       }},
      {"--audit", false, Mode::several,
       [](Given& g, V) -> Taken {
         g.audit = true;
         return {};
       }},
      {"--deep", false, Mode::several,
       [](Given& g, V) -> Taken {
         g.deep = g.cl.audit_options.deep = g.cl.upload_options.deep = true;
         return {};
       }},
      {"--json", false, Mode::audit,
       [](Given& g, V) -> Taken {
         g.cl.json = true;
         return {};
       }},
      {"--version", true, Mode::publish,
       [](Given& g, V v) -> Taken {
         int& version = g.cl.options.version;
         if (!parse_number(v, 0, std::numeric_limits<int>::max(), version) || version < lowest_version ||
             version > highest_version)
           return misused("--version takes a whole number from " + std::to_string(lowest_version) + " to " +
                          std::to_string(highest_version) + ", not \"" + v + "\"");
         g.version = true;
         return {};
       }},
      {"--launcher", true, Mode::publish,
       [](Given& g, V v) { return text_into(v, g.cl.options.launcher, "--launcher needs a file"); }},
      {"--jobs", true, Mode::several,
       [](Given& g, V v) -> Taken {
         int jobs = 0;
         if (!parse_number(v, 1, 256, jobs)) return misused("--jobs takes a number from 1 to 256");
         g.cl.options.jobs = g.cl.audit_options.jobs = static_cast<unsigned>(jobs);
         g.jobs = true;
         return {};
       }},
      {"--level", true, Mode::publish,
       [](Given& g, V v) {
         return number_into(v, 1, 12, g.cl.options.level, "--level takes a number from 1 to 12");
       }},
      {"--upload", true, Mode::several,
       [](Given& g, V v) -> Taken {
         if (v.empty()) return misused("--upload needs a remote");
         g.cl.upload_options.remotes.push_back(v);
         return {};
       }},
      {"--rclone", true, Mode::upload,
       [](Given& g, V v) { return text_into(v, g.cl.upload_options.rclone, "--rclone needs a program"); }},
      {"--rclone-config", true, Mode::upload,
       [](Given& g, V v) {
         return text_into(v, g.cl.upload_options.rclone_config, "--rclone-config needs a file");
       }},
      {"--archive-max-age", true, Mode::upload,
       [](Given& g, V v) -> Taken {
         int seconds = 0;
         if (!parse_number(v, 0, 31536000, seconds))
           return misused("--archive-max-age takes a number of seconds from 0 to 31536000");
         g.cl.upload_options.archive_max_age = static_cast<unsigned>(seconds);
         return {};
       }},
      {"--sign-key", true, Mode::publish,
       [](Given& g, V v) { return text_into(v, g.cl.options.sign_key, "--sign-key needs a key file"); }},
      {"--valid-days", true, Mode::several,
       [](Given& g, V v) {
         g.valid_days = true;
         return number_into(v, 1, 36500, g.cl.options.valid_days,
                            "--valid-days takes a number of days from 1 to 36500");
       }},
      {"--channel", true, Mode::several,
       [](Given& g, V v) -> Taken {
         if (!is_channel_name(v))
           return misused("--channel takes a name of letters, digits and . _ - /, such as ravenmoor/live");
         g.cl.options.channel = v;
         g.channel = true;
         return {};
       }},
      {"--refresh", true, Mode::several,
       [](Given& g, V v) { return text_into(v, g.cl.refresh_dir, "--refresh needs a published tree"); }},
      {"--new-key", true, Mode::several,
       [](Given& g, V v) { return text_into(v, g.cl.key_file, "--new-key needs a file"); }},
      {"--verify", true, Mode::several,
       [](Given& g, V v) { return text_into(v, g.cl.verify_dir, "--verify needs a published tree"); }},
      {"--key", true, Mode::several,
       [](Given& g, V v) { return text_into(v, g.cl.public_key, "--key needs a public key"); }},
      {"--expiry-days", true, Mode::audit,
       [](Given& g, V v) {
         return number_into(v, 0, 3650, g.cl.audit_options.expiry_days,
                            "--expiry-days takes a number of days from 0 to 3650");
       }},
      {"--tree", true, Mode::audit,
       [](Given& g, V v) { return text_into(v, g.cl.audit_options.tree, "--tree needs a folder"); }},
});

const Option* find_option(const std::string& name, bool takes_value) {
  for (const Option& o : option_table)
    if (o.takes_value == takes_value && name == o.name) return &o;
  return nullptr;
}

// One argument that starts with "-": a switch, or an option with its value (NAME=VALUE, or the
// next argument). i moves past the arguments it takes.
Taken take_option(Given& given, const std::vector<std::string>& args, std::size_t& i) {
  std::string name = args[i];
  std::string value;
  const Option* option = find_option(name, false);
  if (!option) {
    const std::size_t eq = name.find('=');
    if (eq != std::string::npos) {
      value = name.substr(eq + 1);
      name.resize(eq);
    }
    option = find_option(name, true);
    if (!option) return misused("unknown option " + name);
    if (eq == std::string::npos) {
      if (i + 1 >= args.size()) return misused(name + " needs a value");
      value = args[++i];
    }
  }
  if (Taken taken = option->take(given, value); !taken) return taken;
  given.note(option->mode, name);
  return {};
}

// The modes that take their own options only: a new key, a refreshed statement, a verified tree.
Result<CommandLine, Error> new_key_mode(Given& g) {
  const CommandLine& cl = g.cl;
  if (!g.alone() || g.valid_days || g.channel || !cl.verify_dir.empty() || !cl.public_key.empty() ||
      !cl.refresh_dir.empty())
    return misused("--new-key goes alone");
  g.cl.kind = CommandLine::new_key;
  return std::move(g.cl);
}

Result<CommandLine, Error> refresh_mode(Given& g) {
  const CommandLine& cl = g.cl;
  const bool only_signing = g.publish_only.size() == 1 && g.publish_only[0] == "--sign-key";
  if (!only_signing || !g.upload_only.empty() || !g.audit_only.empty() || g.uploading() || g.audit ||
      !g.positional.empty() || !cl.verify_dir.empty() || !cl.public_key.empty())
    return misused("--refresh goes with --sign-key, --valid-days and --channel alone");
  g.cl.kind = CommandLine::refresh_statement;
  return std::move(g.cl);
}

Result<CommandLine, Error> verify_mode(Given& g) {
  if (!g.alone() || g.valid_days) return misused("--verify goes with --key and --channel alone");
  if (g.cl.verify_dir.empty()) return misused("--key goes with --verify");
  if (g.cl.public_key.empty()) return misused("--verify needs --key");
  g.cl.kind = CommandLine::verify_tree;
  return std::move(g.cl);
}

Result<CommandLine, Error> audit_mode(Given& g) {
  if (!g.publish_only.empty()) return misused(g.publish_only.front() + " does not go with --audit");
  if (g.uploading()) return misused("--upload does not go with --audit");
  if (g.positional.empty()) return misused("give the base URLs of the hosts to audit");
  g.cl.audit_options.urls = g.positional;
  g.cl.kind = CommandLine::audit_hosts;
  return std::move(g.cl);
}

// An upload of a tree published before.
Result<CommandLine, Error> upload_mode(Given& g) {
  if (g.jobs) return misused("--jobs does not go with an upload of an existing tree");
  if (g.positional.size() != 1) return misused("give the published tree to upload");
  g.cl.upload_options.tree = g.positional[0];
  g.cl.kind = CommandLine::upload_tree;
  return std::move(g.cl);
}

// Publishing, and uploading what it wrote when remotes are given.
Result<CommandLine, Error> publish_mode(Given& g) {
  if (!g.version) return misused("--version is missing");
  if (g.cl.options.launcher.empty()) return misused("--launcher is missing");
  if (g.positional.size() != 2) return misused("give the game folder and the output folder");
  g.cl.options.game_folder = g.positional[0];
  g.cl.options.output_folder = g.positional[1];
  g.cl.upload_options.tree = g.positional[1];
  g.cl.kind = CommandLine::run;
  return std::move(g.cl);
}

// Which mode the options ask for, in this order; an option of a mode not asked for is named.
Result<CommandLine, Error> mode_of(Given& g) {
  const CommandLine& cl = g.cl;
  if (!cl.key_file.empty()) return new_key_mode(g);
  if (!cl.refresh_dir.empty()) return refresh_mode(g);
  if (!cl.verify_dir.empty() || !cl.public_key.empty()) return verify_mode(g);
  if (cl.options.sign_key.empty() && g.valid_days) return misused("--valid-days goes with --sign-key");
  if (cl.options.sign_key.empty() && g.channel) return misused("--channel goes with --sign-key");
  if (g.deep && !g.audit && !g.uploading()) return misused("--deep goes with --audit or --upload");
  if (!g.uploading() && !g.upload_only.empty()) return misused(g.upload_only.front() + " goes with --upload");
  if (g.audit) return audit_mode(g);
  if (!g.audit_only.empty()) return misused(g.audit_only.front() + " goes with --audit");
  if (g.uploading() && g.publish_only.empty()) return upload_mode(g);
  return publish_mode(g);
}

}  // namespace

std::string usage_text() {
  return R"(Usage: ravenmoor-publish --version N --launcher FILE [options] [--upload REMOTE]... GAME_DIR OUT_DIR
       ravenmoor-publish --upload REMOTE [--upload REMOTE]... [upload options] TREE
       ravenmoor-publish --audit [--tree TREE] [--deep] [--json] [--jobs N] [--expiry-days N] URL...
       ravenmoor-publish --new-key FILE
       ravenmoor-publish --verify TREE --key PUBLIC [--channel NAME]
       ravenmoor-publish --refresh TREE --sign-key FILE [--valid-days N] [--channel NAME]

Writes what an update host serves into OUT_DIR: Patch.txt (lines end in LF) and one zip
archive per file of GAME_DIR (<path>.zip), plus ravenmoor.launcher_2.exe.zip made from FILE.

  --version N      patch version written as launcher.ver, 1 to 65535; raise it whenever
                   game files change, or players who are up to date will not check them
  --launcher FILE  the launcher executable offered as the self-update
  --jobs N         worker threads (default: one per hardware thread)
  --level N        deflate level, 1 (fastest) to 12 (smallest); default 2
  --rewrite-all    write every archive again, even when its content is unchanged
  --sign-key FILE  sign the update with the key of --new-key: Patch.<version>.sig is written
                   beside Patch.txt (after the archives, before Patch.txt), naming the SHA-256
                   of Patch.txt and of every file; a version already signed cannot be signed
                   again with other content (raise --version)
  --valid-days N   the statement expires N days after it was made (default: 28); refresh it
                   before then with --refresh
  --channel NAME   the game and channel the statement belongs to (default: the build's
                   RAVENMOOR_UPDATE_CHANNEL, )" +
         default_channel() + R"(); a launcher takes only its
                   own channel's statements, and a tree signed for one channel is not signed
                   for another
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
ravenmoor.launcher_2.exe, Patch.txt, launcher.cfg, last_conn.log, launcher.signed, and
the --launcher file wherever it lies in GAME_DIR (skipped). OUT_DIR and GAME_DIR must not lie inside
one another.

Signing: --new-key FILE writes a new Ed25519 key pair into FILE (readable by its owner
only; an existing file is never replaced) and prints the public key, 64 hexadecimal
digits, as the launcher's build setting RAVENMOOR_UPDATE_PUBLIC_KEY takes it. --verify
TREE --key PUBLIC checks a published tree as a launcher with that key would: the
statement's signature, channel and expiry, Patch.txt's bytes, and every archive's content.
PUBLIC is the 64 digits or a file holding them (the key file itself will do). --refresh
TREE signs the statement of TREE's Patch.txt again with a new expiry (after --valid-days,
default 28) and touches nothing else: cheap enough for a daily timer, followed by an
upload of the tree.

Uploading (after publishing, or of an existing TREE) copies the tree with rclone to each
REMOTE in turn ("name:path" of rclone's configuration, ":sftp,host=...:path", or a
folder): first the archives under new names, then replaced archives, the signed
statements Patch.<version>.sig of the new version and Patch.txt through a staging
folder (.ravenmoor-upload/) into place, Patch.txt last; then the archives and
statements the new Patch.txt no longer names are removed, and the host is listed again
to see that it holds every file of the tree. Players never see a Patch.txt whose archives
are not all there, and an upload that stops at any point is finished by running it again.
  --upload REMOTE          an update host's tree; repeat for mirrors
  --dry-run                read each host and show what would be done, change nothing
  --deep                   compare the content of every file the host already holds with the
                           tree's (rclone check --download: each is read whole) and send again
                           those that differ, such as an archive damaged at the same size
  --rclone PROGRAM         the rclone to run (default: rclone from PATH)
  --rclone-config FILE     the rclone configuration naming the remotes (default: rclone's own,
                           when there is one; otherwise an empty one, for remotes given whole as
                           ":sftp,host=...:path" and for folders)
  --archive-max-age S      Cache-Control max-age of archives in seconds (default 600);
                           Patch.txt and statements are sent "no-cache". Stores that keep
                           headers (S3 and compatible, Google Cloud Storage, Swift) take
                           them; for SFTP, WebDAV and folders the web server sets them.

Auditing checks each base URL (ending in "/", such as http://host/aux/) as a launcher
sees it: the probe (a 0-0 range request for Patch.txt with a query string), Patch.txt
the same as TREE's (or, without --tree, as the newest one the mirrors serve), every
archive present with the expected size, the query string ignored, byte ranges served.
  --tree TREE   the published tree the hosts should serve
  --deep        also fetch every archive whole (into a scratch folder, at most --jobs at once)
                and check it as the launcher does: the member that is the row's file, its size
                and hash, and the SHA-256 of the host's signed statement, whose bytes must be
                the tree's; finds an archive damaged at the same size
  --json        the report as JSON on standard output
  --jobs N      requests at once over all hosts (default 8)
  --expiry-days N
                warn of a host's signed statement that expires within N days (default 7)

On a terminal a progress line is shown and unchanged files are only counted; otherwise
every file gets a line. Exit status: 0 done (every host in sync), 1 refused or failed
(a host out of sync or an upload that failed), 2 bad arguments, 130 interrupted.
)";
}

Result<CommandLine, Error> parse_command_line(const std::vector<std::string>& args) {
  Given given;
  for (std::size_t i = 0; i < args.size(); ++i) {
    const std::string& arg = args[i];
    if (given.options_end || arg.empty() || arg[0] != '-' || arg == "-") {
      given.positional.push_back(arg);
    } else if (arg == "--") {
      given.options_end = true;
    } else if (arg == "--help" || arg == "-h") {
      CommandLine help;
      help.kind = CommandLine::help;
      return help;
    } else if (Taken taken = take_option(given, args, i); !taken) {
      return failure(std::move(taken.error()));
    }
  }
  return mode_of(given);
}

}  // namespace publish
