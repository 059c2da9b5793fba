#include "publish/upload.h"

#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <mutex>
#include <set>
#include <thread>

#include "common/parallel.h"
#include "common/safe_path.h"
#include "publish/child_process.h"
#include "publish/names.h"
#include "publish/output_files.h"
#include "update/manifest.h"

namespace publish {

namespace {

const std::string no_cache = "Cache-Control: no-cache";

// How rclone is run for an upload: the configuration it reads its remotes from, which every call
// names, and what to tell the operator of it.
struct RcloneConfig {
  std::vector<std::string> args;  // "--config FILE"
  std::string file;               // the configuration named remotes come from
  bool exists = true;             // false: rclone has none, and gets an empty one of this program's
};

// rclone's words on a line of its log without its date, time and level: "data/a.pak.zip: Copied
// (new)"; the level in level.
std::string rclone_message(std::string line, std::string& level) {
  // "2026/12/17 22:43:00 INFO  : ..." when rclone keeps its own log format.
  if (line.size() > 20 && line[4] == '/' && line[7] == '/' && line[10] == ' ' && line[13] == ':')
    line.erase(0, 20);
  const std::size_t colon = line.find(" : ");
  const std::size_t level_end = line.find(':');
  if (colon != std::string::npos && colon < 8) {
    level = line.substr(0, line.find(' '));
    return line.substr(colon + 3);
  }
  if (level_end != std::string::npos && level_end < 7 && line.compare(0, level_end, "NOTICE") == 0) {
    level = "NOTICE";
    std::string rest = line.substr(level_end + 1);
    return rest.erase(0, rest.find_first_not_of(' '));
  }
  level.clear();
  return line;
}

// What rclone says that an operator has no use for: that it has no configuration file (the upload
// gives it one), and that it cannot keep what it learnt of a remote given whole (":sftp,...").
bool rclone_noise(const std::string& message) {
  return (message.starts_with("Config file ") && message.find("not found") != std::string::npos) ||
         (message.starts_with("Can't save config") &&
          message.find("for on the fly backend") != std::string::npos);
}

// A list of names for rclone's --files-from-raw, in a private temporary file removed with the object.
class NameList {
 public:
  explicit NameList(const std::vector<std::string>& names) {
    path_ = (fs::temp_directory_path() / "ravenmoor-upload-XXXXXX").string();
    const int fd = ::mkstemp(path_.data());
    if (fd < 0) {
      path_.clear();
      return;
    }
    std::string text;
    for (const auto& n : names) text += n + "\n";
    ok_ = ::write(fd, text.data(), text.size()) == static_cast<ssize_t>(text.size());
    ::close(fd);
  }
  ~NameList() {
    if (!path_.empty()) ::unlink(path_.c_str());
  }
  NameList(const NameList&) = delete;
  NameList& operator=(const NameList&) = delete;
  bool ok() const { return ok_; }
  const std::string& path() const { return path_; }

 private:
  std::string path_;
  bool ok_ = false;
};

class RemoteRun {
 public:
  RemoteRun(const UploadOptions& options, const LocalTree& local, const std::string& remote,
            const RcloneConfig& config, UploadListener* listener)
      : options_(options), local_(local), root_(remote), config_(config), listener_(listener) {
    report_.remote = remote;
    // A line for each file rclone sends, and one of figures now and then while a transfer lasts.
    progress_ = {"-v", "--stats", "10s", "--stats-one-line", "--stats-log-level", "NOTICE"};
    archive_header_ = "Cache-Control: public, max-age=" + std::to_string(options_.archive_max_age);
  }

  RemoteReport go() {
    const auto start = std::chrono::steady_clock::now();
    if (read_remote() && (!options_.deep || compare_content())) {
      report_.plan = plan_upload(local_, remote_);
      if (options_.dry_run) {
        report_.ok = true;
        report_.reached = UploadStep::done;
      } else if (clear_staging() && copy_direct() && stage() && move_archives() && move_manifest() &&
                 remove_stale() && verify()) {
        report_.ok = true;
        report_.reached = UploadStep::done;
      }
    }
    report_.seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    if (read_ && (!report_.plan.manifest || manifest_moved_))
      report_.serves = "launcher.ver " + std::to_string(local_.manifest.version);
    else if (report_.old_version)
      report_.serves = "launcher.ver " + std::to_string(*report_.old_version) + " (unchanged)";
    else if (read_)
      report_.serves = "no Patch.txt the launcher reads (unchanged)";
    else
      report_.serves = "what it served before (unchanged)";
    return std::move(report_);
  }

 private:
  bool fail(UploadStep step, std::string error) {
    report_.reached = step;
    report_.error = std::move(error);
    return false;
  }

  void say(UploadStep step, const std::string& what) {
    if (listener_) listener_->step(root_, step, what);
  }

  bool cancelled() const { return options_.cancel && options_.cancel->load(); }

  // Runs rclone with the upload's configuration. What it says goes to the listener line by line
  // (unless the output is captured for reading), without what is of no use; what is kept of it is in
  // the result's errors.
  ChildResult rclone(std::vector<std::string> args, bool capture = false) {
    args.insert(args.begin() + 1, config_.args.begin(), config_.args.end());
    args.insert(args.begin() + 1, {"--log-format", ""});
    std::string kept;
    std::mutex kept_lock;  // moves run on several threads, each with its own call
    ChildResult r = run_child(options_.rclone, args, capture, options_.cancel, [&](const std::string& line) {
      std::string level;
      const std::string message = rclone_message(line, level);
      if (message.empty() || rclone_noise(message)) return;
      {
        std::lock_guard guard(kept_lock);
        kept += message + "\n";
      }
      if (capture || !listener_) return;
      // A file's outcome at INFO level, "NAME: Copied (new)"; rclone's other chatter at that level is
      // left out, and so are the figures of a transfer that has ended (each file had its line).
      if (level == "INFO" && message.find(": ") == std::string::npos) return;
      if (level == "NOTICE" && message.find(", 100%,") != std::string::npos) return;
      listener_->said(root_, level == "ERROR" ? "rclone: " + message : message);
    });
    r.errors = std::move(kept);
    return r;
  }

  bool check(UploadStep step, const ChildResult& r, const std::string& what) {
    if (r.ok()) return true;
    if (!r.started) return fail(step, r.error + " (Debian: apt-get install rclone)");
    if (r.errors.find("didn't find section in config file") != std::string::npos) {
      const std::string name = root_.substr(0, root_.find(':'));
      return fail(step, "rclone knows no remote \"" + name + "\" (its configuration " +
                            (config_.exists ? config_.file : config_.file + " does not exist") +
                            "): make it with `rclone config`, or name the configuration that has it with " +
                            "--rclone-config FILE");
    }
    // What rclone said of a read whose output was kept, its last line being the reason.
    std::string said = r.errors;
    while (!said.empty() && said.back() == '\n') said.pop_back();
    said = said.substr(said.rfind('\n') + 1);
    return fail(step, what + ": rclone " + r.describe() + (said.empty() ? "" : " (" + said + ")"));
  }

  // Every file below the root with its size; files of the staging folder are only noted.
  bool list_remote(UploadStep step, std::map<std::string, std::uint64_t>& files, bool& staging) {
    const ChildResult list =
        rclone({"lsf", "-R", "--files-only", "--format", "sp", "--separator", "\t", root_}, true);
    // rclone's status 3: the folder does not exist yet, which a first upload creates.
    if (!(list.started && list.status == 3) && !check(step, list, "listing " + root_)) return false;
    const std::string staging_prefix = std::string(staging_folder) + "/";
    std::size_t start = 0;
    while (start < list.output.size()) {
      std::size_t end = list.output.find('\n', start);
      if (end == std::string::npos) end = list.output.size();
      const std::string line = list.output.substr(start, end - start);
      start = end + 1;
      const std::size_t tab = line.find('\t');
      if (tab == std::string::npos) continue;
      const std::string name = line.substr(tab + 1);
      if (name.starts_with(staging_prefix))
        staging = true;
      else
        files[name] = std::strtoull(line.c_str(), nullptr, 10);
    }
    return true;
  }

  bool read_remote() {
    say(UploadStep::read, "reading what the host holds");
    if (!list_remote(UploadStep::read, remote_.files, remote_.staging_left)) return false;
    if (remote_.files.count(manifest_file_name)) {
      const ChildResult cat = rclone({"cat", remote_path(root_, manifest_file_name)}, true);
      if (!check(UploadStep::read, cat, "reading its Patch.txt")) return false;
      remote_.has_manifest = true;
      remote_.manifest_text = cat.output;
      remote_.manifest = read_manifest_text(cat.output);
      if (remote_.manifest.readable) report_.old_version = remote_.manifest.version;
    }
    read_ = true;
    return true;
  }

  // The files the plan would keep, read whole on both sides and compared: those that differ go again.
  bool compare_content() {
    std::vector<std::string> names = plan_upload(local_, remote_).kept;
    if (names.empty()) return true;
    say(UploadStep::read, "comparing the content of " + count_of(names.size(), "file", "files") +
                              " it holds with the tree's (each is read whole)");
    NameList list(names);
    // Where rclone names the files that differ; an empty list of this program's to begin with.
    NameList differ_list({});
    if (!list.ok() || differ_list.path().empty())
      return fail(UploadStep::read, "cannot write a list of files to a temporary folder");
    const std::string& differ_name = differ_list.path();
    const ChildResult r = rclone({"check", local_.root.string(), root_, "--one-way", "--download",
                                  "--files-from-raw", list.path(), "--differ", differ_name},
                                 true);
    std::ifstream differ(differ_name);
    for (std::string name; std::getline(differ, name);)
      if (!name.empty()) remote_.differs.insert(name);
    if (!r.ok() && remote_.differs.empty()) return check(UploadStep::read, r, "comparing content");
    if (remote_.differs.empty()) {
      say(UploadStep::read, "every file it holds is the tree's");
    } else {
      std::string some;
      std::size_t n = 0;
      for (const auto& name : remote_.differs) some += (n++ ? ", " : "") + name;
      say(UploadStep::read, count_of(remote_.differs.size(), "file differs", "files differ") +
                                " from the tree's and will be sent again: " + some);
    }
    return true;
  }

  bool clear_staging() {
    if (!remote_.staging_left) return true;
    say(UploadStep::read, "removing the staging folder a stopped run left");
    return check(UploadStep::read, rclone({"purge", remote_path(root_, staging_folder)}),
                 "removing the staging folder");
  }

  std::uint64_t bytes_of(const std::vector<std::string>& names) const {
    std::uint64_t total = 0;
    for (const auto& n : names) total += local_.files.at(n);
    return total;
  }

  bool copy(UploadStep step, const std::vector<std::string>& names, const std::string& to,
            const std::string& header, bool always) {
    if (names.empty()) return true;
    NameList list(names);
    if (!list.ok()) return fail(step, "cannot write a list of files to a temporary folder");
    std::vector<std::string> args = {"copy",      local_.root.string(), to,    "--files-from-raw",
                                     list.path(), "--header-upload",    header};
    if (always) args.push_back("--ignore-times");
    args.insert(args.end(), progress_.begin(), progress_.end());
    return check(step, rclone(args), "copying");
  }

  bool copy_direct() {
    const auto& names = report_.plan.direct;
    if (names.empty()) return true;
    say(UploadStep::direct,
        count_of(names.size(), "archive", "archives") + " under new names, " + mebibytes(bytes_of(names)));
    return copy(UploadStep::direct, names, root_, archive_header_, false);
  }

  bool stage() {
    const UploadPlan& plan = report_.plan;
    std::vector<std::string> small = plan.statements;
    if (plan.manifest) small.push_back(manifest_file_name);
    if (plan.replaced.empty() && small.empty()) return true;
    std::string what;
    if (!plan.replaced.empty())
      what = count_of(plan.replaced.size(), "replaced archive", "replaced archives") + " (" +
             mebibytes(bytes_of(plan.replaced)) + "), ";
    if (!plan.statements.empty()) what += count_of(plan.statements.size(), "statement", "statements") + ", ";
    if (plan.manifest) what += "Patch.txt, ";
    say(UploadStep::stage, what + "to " + staging_folder + "/");
    staged_ = true;
    const std::string to = remote_path(root_, staging_folder);
    return copy(UploadStep::stage, plan.replaced, to, archive_header_, true) &&
           copy(UploadStep::stage, small, to, no_cache, true);
  }

  // Moves a staged file over its served name. A rename over the old file replaces it in one step
  // where the remote can (folders, S3 and WebDAV: a server-side copy or move over it); rclone's
  // SFTP refuses to rename over a file, and there the old file is deleted right before the rename.
  ChildResult move_into_place(const std::string& name) {
    const std::string from = remote_path(root_, std::string(staging_folder) + "/" + name);
    const std::string to = remote_path(root_, name);
    if (rename_over_ != 0) {
      ChildResult r =
          rclone({"moveto", "--no-check-dest", "--retries", "1", "--low-level-retries", "1", from, to}, true);
      if (r.ok() || !r.started || r.cancelled) {
        rename_over_ = 1;
        return r;
      }
      rename_over_ = 0;
    }
    return rclone({"moveto", "--ignore-times", from, to});
  }

  bool move_archives() {
    const auto& names = report_.plan.replaced;
    if (names.empty()) return true;
    say(UploadStep::move_archives,
        "moving " + count_of(names.size(), "replaced archive", "replaced archives") + " into place");
    // The first one alone, which tells how this remote replaces a file.
    if (!check(UploadStep::move_archives, move_into_place(names.front()),
               "moving " + names.front() + " into place"))
      return false;
    std::size_t next = 1;
    std::mutex lock;
    std::string first_error;
    auto worker = [&] {
      for (;;) {
        std::string name;
        {
          std::lock_guard guard(lock);
          if (next >= names.size() || !first_error.empty() || cancelled()) return;
          name = names[next++];
        }
        const ChildResult r = move_into_place(name);
        if (!r.ok()) {
          std::lock_guard guard(lock);
          if (first_error.empty())
            first_error = r.started ? "moving " + name + " into place: rclone " + r.describe() : r.error;
        }
      }
    };
    const unsigned threads =
        static_cast<unsigned>(std::min<std::size_t>(std::max(1u, options_.parallel_moves), names.size()));
    run_on_threads(threads, [&](unsigned) { worker(); });
    if (!first_error.empty()) return fail(UploadStep::move_archives, first_error);
    if (cancelled()) return fail(UploadStep::move_archives, "interrupted");
    return true;
  }

  bool move_manifest() {
    const UploadPlan& plan = report_.plan;
    for (const auto& name : plan.statements) {
      say(UploadStep::move_manifest, "moving " + name + " into place");
      if (!check(UploadStep::move_manifest, move_into_place(name), "moving " + name + " into place"))
        return false;
    }
    if (!plan.manifest) return true;
    say(UploadStep::move_manifest,
        "moving Patch.txt into place (launcher.ver " + std::to_string(local_.manifest.version) + ")");
    if (!check(UploadStep::move_manifest, move_into_place(manifest_file_name), "moving Patch.txt into place"))
      return false;
    manifest_moved_ = true;
    return true;
  }

  bool remove_stale() {
    const auto& names = report_.plan.removed;
    if (!names.empty()) {
      say(UploadStep::remove,
          "removing " + count_of(names.size(), "file", "files") + " the new Patch.txt no longer names");
      NameList list(names);
      if (!list.ok()) return fail(UploadStep::remove, "cannot write a list of files to a temporary folder");
      if (!check(UploadStep::remove, rclone({"delete", root_, "--files-from-raw", list.path(), "-v"}),
                 "removing"))
        return false;
      // Folders that held only removed archives, deepest first; on stores without folders, and for a
      // folder that still holds something, rclone refuses and nothing is lost.
      std::set<std::string> kept_folders;
      for (const auto& [name, size] : local_.files)
        for (std::string f = folder_of(name); !f.empty(); f = folder_of(f)) kept_folders.insert(f);
      std::set<std::string, std::greater<>> emptied;
      for (const auto& n : names)
        for (std::string f = folder_of(n); !f.empty() && !kept_folders.count(f); f = folder_of(f))
          emptied.insert(f);
      for (const auto& f : emptied) rclone({"rmdir", remote_path(root_, f)});
    }
    if (staged_ || remote_.staging_left) rclone({"rmdirs", remote_path(root_, staging_folder)});
    if (cancelled()) return fail(UploadStep::remove, "interrupted");
    return true;
  }

  // What the host holds now: every file of the tree, of the same size, and no staging folder.
  bool verify() {
    say(UploadStep::verify, "checking what the host holds now");
    std::map<std::string, std::uint64_t> files;
    bool staging = false;
    if (!list_remote(UploadStep::verify, files, staging)) return false;
    std::map<std::string, std::uint64_t> expected = local_.files;
    expected[manifest_file_name] = local_.manifest_text.size();
    std::vector<std::string> wrong;
    for (const auto& [name, size] : expected) {
      const auto there = files.find(name);
      if (there == files.end())
        wrong.push_back(name + " is missing");
      else if (there->second != size)
        wrong.push_back(name + " has " + std::to_string(there->second) + " bytes, not " +
                        std::to_string(size));
    }
    if (staging) wrong.push_back(std::string("the staging folder ") + staging_folder + " is still there");
    if (wrong.empty()) return true;
    std::string text = wrong.front();
    if (wrong.size() > 1) text += " and " + std::to_string(wrong.size() - 1) + " more";
    return fail(UploadStep::verify, "the host differs from the tree after the upload: " + text);
  }

  const UploadOptions& options_;
  const LocalTree& local_;
  std::string root_;
  const RcloneConfig& config_;
  UploadListener* listener_;
  RemoteReport report_;
  RemoteState remote_;
  std::vector<std::string> progress_;
  std::string archive_header_;
  std::atomic<int> rename_over_{-1};  // the remote renames over a file: 1 yes, 0 no, -1 not known yet
  bool read_ = false;
  bool staged_ = false;
  bool manifest_moved_ = false;
};

}  // namespace

const char* step_name(UploadStep step) {
  switch (step) {
    case UploadStep::read:
      return "reading the host";
    case UploadStep::direct:
      return "archives under new names";
    case UploadStep::stage:
      return "staging";
    case UploadStep::move_archives:
      return "moving replaced archives into place";
    case UploadStep::move_manifest:
      return "moving the statement and Patch.txt into place";
    case UploadStep::remove:
      return "removing what the new Patch.txt no longer names";
    case UploadStep::verify:
      return "checking the host";
    case UploadStep::done:
      return "done";
  }
  return "";
}

std::string remote_path(const std::string& root, const std::string& name) {
  if (root.empty()) return name;
  if (root.back() == ':' || root.back() == '/') return root + name;
  return root + "/" + name;
}

UploadPlan plan_upload(const LocalTree& local, const RemoteState& remote) {
  UploadPlan plan;
  const bool same_manifest = remote.has_manifest && remote.manifest_text == local.manifest_text;
  plan.manifest = !same_manifest;
  if (plan.manifest) plan.bytes += local.manifest_text.size();
  for (const auto& [name, size] : local.files) {
    const auto there = remote.files.find(name);
    const bool same_size =
        there != remote.files.end() && there->second == size && !remote.differs.count(name);
    if (is_statement_name(name)) {
      if (same_manifest && same_size) {
        plan.kept.push_back(name);
      } else {
        plan.statements.push_back(name);
        plan.bytes += size;
      }
      continue;
    }
    const std::string path = name.substr(0, name.size() - 4);  // without ".zip"
    const auto remote_row = remote.manifest.rows.find(path);
    const bool named_now = remote_row != remote.manifest.rows.end();
    if (same_size && remote.manifest.readable && named_now &&
        remote_row->second == local.manifest.rows.at(path)) {
      plan.kept.push_back(name);
    } else if (there != remote.files.end() &&
               (named_now || (remote.has_manifest && !remote.manifest.readable))) {
      plan.replaced.push_back(name);
      plan.bytes += size;
    } else {
      plan.direct.push_back(name);
      plan.bytes += size;
    }
  }
  // Archives the host's Patch.txt names and the new one does not. On a file system that ignores case,
  // a file merely renamed in case shares its archive with the new name, so those stay.
  std::set<std::string> current;
  for (const auto& [path, row] : local.manifest.rows) current.insert(fold_case(path));
  for (const auto& [path, row] : remote.manifest.rows) {
    if (current.count(fold_case(path)) || !refuse_reason(path, 0).empty()) continue;
    const std::string name = ManifestFacts::archive_of(path);
    if (remote.files.count(name)) plan.removed.push_back(name);
  }
  for (const auto& [name, size] : remote.files)
    if (is_statement_name(name) && !statement_belongs_to(name, local.manifest.version))
      plan.removed.push_back(name);
  return plan;
}

UploadReport upload(const UploadOptions& options, UploadListener* listener) {
  UploadReport report;
  std::error_code ec;
  if (!fs::is_directory(options.tree, ec)) {
    report.error = "the tree " + options.tree.string() + " is not a folder";
    return report;
  }
  // A publishing run into the same tree meanwhile would change files under the upload's feet.
  const auto lock = OutputLock::acquire(options.tree, report.error);
  if (!lock) return report;
  const LocalTree local = read_local_tree(options.tree);
  if (!local.error.empty()) {
    report.error = local.error;
    return report;
  }
  // rclone's own configuration when it has one (or the one named); otherwise an empty one of this
  // program's, so that rclone does not say on every call that it found none.
  RcloneConfig config;
  std::string own_empty;
  struct RemoveOwn {
    std::string* path;
    ~RemoveOwn() {
      if (!path->empty()) ::unlink(path->c_str());
    }
  } remove_own{&own_empty};
  if (!options.rclone_config.empty()) {
    config.file = options.rclone_config;
    config.exists = fs::exists(options.rclone_config);
    config.args = {"--config", options.rclone_config};
  } else {
    // "Configuration file is stored at:" or "Configuration file doesn't exist, but rclone will use
    // this path:", then the path.
    const ChildResult where = run_child(options.rclone, {"config", "file"}, true, options.cancel);
    std::string text = where.output;
    while (!text.empty() && text.back() == '\n') text.pop_back();
    config.file = text.substr(text.rfind('\n') + 1);
    config.exists = !where.ok() || text.find("doesn't exist") == std::string::npos;
    if (!config.exists) {
      own_empty = (fs::temp_directory_path() / "ravenmoor-rclone-XXXXXX").string();
      const int fd = ::mkstemp(own_empty.data());
      if (fd >= 0) {
        ::close(fd);
        config.args = {"--config", own_empty};
      } else {
        own_empty.clear();
      }
    }
  }
  report.ok = true;
  for (const auto& remote : options.remotes) {
    if (options.cancel && options.cancel->load()) {
      report.interrupted = true;
      report.ok = false;
      break;
    }
    report.remotes.push_back(RemoteRun(options, local, remote, config, listener).go());
    if (!report.remotes.back().ok) report.ok = false;
  }
  if (options.cancel && options.cancel->load()) report.interrupted = true;
  return report;
}

}  // namespace publish
