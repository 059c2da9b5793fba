#include "publish/command_line.h"

#include <algorithm>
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

CommandLine parse_command_line(const std::vector<std::string>& args) {
  CommandLine cl;
  std::vector<std::string> positional;
  bool version_seen = false, options_end = false, audit = false, jobs_seen = false, deep = false,
       valid_days_seen = false, channel_seen = false;
  std::vector<std::string> publish_only, upload_only, audit_only;  // options seen, for the error text
  auto fail = [&](std::string message) {
    cl.kind = CommandLine::usage_error;
    cl.error = std::move(message);
    return cl;
  };
  static const std::vector<std::string> with_value = {
      "--version", "--launcher",   "--jobs",          "--level",           "--upload",
      "--rclone",  "--tree",       "--rclone-config", "--archive-max-age", "--sign-key",
      "--verify",  "--key",        "--valid-days",    "--new-key",         "--channel",
      "--refresh", "--expiry-days"};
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
      publish_only.push_back(arg);
      continue;
    }
    if (arg == "--dry-run") {
      cl.upload_options.dry_run = true;
      upload_only.push_back(arg);
      continue;
    }
    if (arg == "--audit") {
      audit = true;
      continue;
    }
    if (arg == "--deep") {
      deep = cl.audit_options.deep = cl.upload_options.deep = true;
      continue;
    }
    if (arg == "--json") {
      cl.json = true;
      audit_only.push_back(arg);
      continue;
    }
    std::string value;
    const std::size_t eq = arg.find('=');
    if (eq != std::string::npos) {
      value = arg.substr(eq + 1);
      arg.resize(eq);
    } else if (std::find(with_value.begin(), with_value.end(), arg) != with_value.end()) {
      if (i + 1 >= args.size()) return fail(arg + " needs a value");
      value = args[++i];
    }
    if (arg == "--version") {
      if (!parse_number(value, 0, std::numeric_limits<int>::max(), cl.options.version) ||
          cl.options.version < lowest_version || cl.options.version > highest_version)
        return fail("--version takes a whole number from " + std::to_string(lowest_version) + " to " +
                    std::to_string(highest_version) + ", not \"" + value + "\"");
      version_seen = true;
      publish_only.push_back(arg);
    } else if (arg == "--launcher") {
      if (value.empty()) return fail("--launcher needs a file");
      cl.options.launcher = value;
      publish_only.push_back(arg);
    } else if (arg == "--jobs") {
      int jobs = 0;
      if (!parse_number(value, 1, 256, jobs)) return fail("--jobs takes a number from 1 to 256");
      cl.options.jobs = cl.audit_options.jobs = static_cast<unsigned>(jobs);
      jobs_seen = true;
    } else if (arg == "--level") {
      if (!parse_number(value, 1, 12, cl.options.level)) return fail("--level takes a number from 1 to 12");
      publish_only.push_back(arg);
    } else if (arg == "--upload") {
      if (value.empty()) return fail("--upload needs a remote");
      cl.upload_options.remotes.push_back(value);
    } else if (arg == "--rclone") {
      if (value.empty()) return fail("--rclone needs a program");
      cl.upload_options.rclone = value;
      upload_only.push_back(arg);
    } else if (arg == "--rclone-config") {
      if (value.empty()) return fail("--rclone-config needs a file");
      cl.upload_options.rclone_config = value;
      upload_only.push_back(arg);
    } else if (arg == "--archive-max-age") {
      int seconds = 0;
      if (!parse_number(value, 0, 31536000, seconds))
        return fail("--archive-max-age takes a number of seconds from 0 to 31536000");
      cl.upload_options.archive_max_age = static_cast<unsigned>(seconds);
      upload_only.push_back(arg);
    } else if (arg == "--sign-key") {
      if (value.empty()) return fail("--sign-key needs a key file");
      cl.options.sign_key = value;
      publish_only.push_back(arg);
    } else if (arg == "--valid-days") {
      if (!parse_number(value, 1, 36500, cl.options.valid_days))
        return fail("--valid-days takes a number of days from 1 to 36500");
      valid_days_seen = true;
    } else if (arg == "--channel") {
      if (!is_channel_name(value))
        return fail("--channel takes a name of letters, digits and . _ - /, such as ravenmoor/live");
      cl.options.channel = value;
      channel_seen = true;
    } else if (arg == "--refresh") {
      if (value.empty()) return fail("--refresh needs a published tree");
      cl.refresh_dir = value;
    } else if (arg == "--new-key") {
      if (value.empty()) return fail("--new-key needs a file");
      cl.key_file = value;
    } else if (arg == "--verify") {
      if (value.empty()) return fail("--verify needs a published tree");
      cl.verify_dir = value;
    } else if (arg == "--key") {
      if (value.empty()) return fail("--key needs a public key");
      cl.public_key = value;
    } else if (arg == "--expiry-days") {
      if (!parse_number(value, 0, 3650, cl.audit_options.expiry_days))
        return fail("--expiry-days takes a number of days from 0 to 3650");
      audit_only.push_back(arg);
    } else if (arg == "--tree") {
      if (value.empty()) return fail("--tree needs a folder");
      cl.audit_options.tree = value;
      audit_only.push_back(arg);
    } else {
      return fail("unknown option " + arg);
    }
  }
  const bool uploading = !cl.upload_options.remotes.empty();
  const bool alone = publish_only.empty() && upload_only.empty() && audit_only.empty() && !uploading &&
                     !audit && positional.empty();
  if (!cl.key_file.empty()) {
    if (!alone || valid_days_seen || channel_seen || !cl.verify_dir.empty() || !cl.public_key.empty() ||
        !cl.refresh_dir.empty())
      return fail("--new-key goes alone");
    cl.kind = CommandLine::new_key;
    return cl;
  }
  if (!cl.refresh_dir.empty()) {
    const bool only_signing = publish_only.size() == 1 && publish_only[0] == "--sign-key";
    if (!only_signing || !upload_only.empty() || !audit_only.empty() || uploading || audit ||
        !positional.empty() || !cl.verify_dir.empty() || !cl.public_key.empty())
      return fail("--refresh goes with --sign-key, --valid-days and --channel alone");
    cl.kind = CommandLine::refresh_statement;
    return cl;
  }
  if (!cl.verify_dir.empty() || !cl.public_key.empty()) {
    if (!alone || valid_days_seen) return fail("--verify goes with --key and --channel alone");
    if (cl.verify_dir.empty()) return fail("--key goes with --verify");
    if (cl.public_key.empty()) return fail("--verify needs --key");
    cl.kind = CommandLine::verify_tree;
    return cl;
  }
  if (cl.options.sign_key.empty() && valid_days_seen) return fail("--valid-days goes with --sign-key");
  if (cl.options.sign_key.empty() && channel_seen) return fail("--channel goes with --sign-key");
  if (deep && !audit && !uploading) return fail("--deep goes with --audit or --upload");
  if (!uploading && !upload_only.empty()) return fail(upload_only.front() + " goes with --upload");
  if (audit) {
    if (!publish_only.empty()) return fail(publish_only.front() + " does not go with --audit");
    if (uploading) return fail("--upload does not go with --audit");
    if (positional.empty()) return fail("give the base URLs of the hosts to audit");
    cl.audit_options.urls = positional;
    cl.kind = CommandLine::audit_hosts;
    return cl;
  }
  if (!audit_only.empty()) return fail(audit_only.front() + " goes with --audit");
  if (uploading && publish_only.empty()) {
    if (jobs_seen) return fail("--jobs does not go with an upload of an existing tree");
    if (positional.size() != 1) return fail("give the published tree to upload");
    cl.upload_options.tree = positional[0];
    cl.kind = CommandLine::upload_tree;
    return cl;
  }
  if (!version_seen) return fail("--version is missing");
  if (cl.options.launcher.empty()) return fail("--launcher is missing");
  if (positional.size() != 2) return fail("give the game folder and the output folder");
  cl.options.game_folder = positional[0];
  cl.options.output_folder = positional[1];
  cl.upload_options.tree = positional[1];
  cl.kind = CommandLine::run;
  return cl;
}

}  // namespace publish
