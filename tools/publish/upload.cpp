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
  static Result<NameList, Error> write(const std::vector<std::string>& names) {
    NameList list((fs::temp_directory_path() / "ravenmoor-upload-XXXXXX").string());
    const int fd = ::mkstemp(list.path_.data());
    if (fd < 0) list.path_.clear();
    std::string text;
    for (const auto& n : names) text += n + "\n";
    const bool written =
        fd >= 0 && ::write(fd, text.data(), text.size()) == static_cast<ssize_t>(text.size());
    if (fd >= 0) ::close(fd);
    if (!written) return failed("cannot write a list of files to a temporary folder");
    return list;
  }
  ~NameList() {
    if (!path_.empty()) ::unlink(path_.c_str());
  }
  NameList(NameList&& other) noexcept : path_(std::move(other.path_)) { other.path_.clear(); }
  NameList(const NameList&) = delete;
  NameList& operator=(const NameList&) = delete;
  NameList& operator=(NameList&&) = delete;
  const std::string& path() const { return path_; }

 private:
  explicit NameList(std::string path) : path_(std::move(path)) {}
  std::string path_;
};

// "moving NAME into place"
std::string moving_into_place(const std::string& name) { return "moving " + name + " into place"; }

// What rclone's failure at a step is called: "copying: rclone exit status 3".
std::string rclone_failure(const std::string& what, const ChildFailure& f) {
  return what + ": rclone " + f.words;
}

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
    report_.outcome = steps();
    if (report_.outcome) report_.reached = UploadStep::done;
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
  using Step = Result<void, Error> (RemoteRun::*)();

  Result<void, Error> steps() {
    if (auto read = read_remote(); !read) return read;
    if (options_.deep)
      if (auto compared = compare_content(); !compared) return compared;
    report_.plan = plan_upload(local_, remote_);
    if (options_.dry_run) return {};
    for (const Step step :
         {&RemoteRun::clear_staging, &RemoteRun::copy_direct, &RemoteRun::stage, &RemoteRun::move_archives,
          &RemoteRun::move_manifest, &RemoteRun::remove_stale, &RemoteRun::verify})
      if (auto done = (this->*step)(); !done) return done;
    return {};
  }

  // Notes the step that failed; the error keeps its kind.
  Failure<Error> fail(UploadStep step, Error error) {
    report_.reached = step;
    return failure(std::move(error));
  }
  Failure<Error> fail(UploadStep step, std::string words) {
    return fail(step, Error{ErrorKind::failed, std::move(words)});
  }

  void say(UploadStep step, const std::string& what) {
    if (listener_) listener_->step(root_, step, what);
  }

  bool cancelled() const { return options_.cancel && options_.cancel->load(); }

  // Runs rclone with the upload's configuration. What it says goes to the listener line by line
  // (unless the output is captured for reading), without what is of no use; what is kept of it is in
  // the output's errors, whichever way it ended.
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
    if (r) {
      r->errors = std::move(kept);
      return r;
    }
    ChildFailure f = r.error();
    f.said.errors = std::move(kept);
    return failure(std::move(f));
  }

  // The error of a step whose rclone did not end well; an rclone stopped by cancel is an interruption.
  Failure<Error> rclone_failed(UploadStep step, const ChildFailure& f, const std::string& what) {
    if (f.kind == ChildFailure::not_started) return fail(step, f.words + " (Debian: apt-get install rclone)");
    if (f.said.errors.find("didn't find section in config file") != std::string::npos) {
      const std::string name = root_.substr(0, root_.find(':'));
      return fail(step, "rclone knows no remote \"" + name + "\" (its configuration " +
                            (config_.exists ? config_.file : config_.file + " does not exist") +
                            "): make it with `rclone config`, or name the configuration that has it with " +
                            "--rclone-config FILE");
    }
    // What rclone said of a read whose output was kept, its last line being the reason.
    std::string said = f.said.errors;
    while (!said.empty() && said.back() == '\n') said.pop_back();
    said = said.substr(said.rfind('\n') + 1);
    const ErrorKind kind = f.kind == ChildFailure::interrupted ? ErrorKind::interrupted : ErrorKind::failed;
    return fail(step, Error{kind, rclone_failure(what, f) + (said.empty() ? "" : " (" + said + ")")});
  }

  Result<void, Error> check(UploadStep step, const ChildResult& r, const std::string& what) {
    if (!r) return rclone_failed(step, r.error(), what);
    return {};
  }

  // Every file below the root with its size; files of the staging folder are only noted.
  Result<void, Error> list_remote(UploadStep step, std::map<std::string, std::uint64_t>& files,
                                  bool& staging) {
    const ChildResult list =
        rclone({"lsf", "-R", "--files-only", "--format", "sp", "--separator", "\t", root_}, true);
    // rclone's status 3: the folder does not exist yet, which a first upload creates.
    if (!list && !list.error().ended_with(3)) return rclone_failed(step, list.error(), "listing " + root_);
    const std::string& output = list ? list->output : list.error().said.output;
    const std::string staging_prefix = std::string(staging_folder) + "/";
    std::size_t start = 0;
    while (start < output.size()) {
      std::size_t end = output.find('\n', start);
      if (end == std::string::npos) end = output.size();
      const std::string line = output.substr(start, end - start);
      start = end + 1;
      const std::size_t tab = line.find('\t');
      if (tab == std::string::npos) continue;
      const std::string name = line.substr(tab + 1);
      if (name.starts_with(staging_prefix))
        staging = true;
      else
        files[name] = std::strtoull(line.c_str(), nullptr, 10);
    }
    return {};
  }

  Result<void, Error> read_remote() {
    say(UploadStep::read, "reading what the host holds");
    if (auto listed = list_remote(UploadStep::read, remote_.files, remote_.staging_left); !listed)
      return listed;
    if (remote_.files.count(manifest_file_name)) {
      const ChildResult cat = rclone({"cat", remote_path(root_, manifest_file_name)}, true);
      if (!cat) return rclone_failed(UploadStep::read, cat.error(), "reading its Patch.txt");
      remote_.has_manifest = true;
      remote_.manifest_text = cat->output;
      remote_.manifest = read_manifest_text(cat->output);
      if (remote_.manifest.readable) report_.old_version = remote_.manifest.version;
    }
    read_ = true;
    return {};
  }

  // The files the plan would keep, read whole on both sides and compared: those that differ go again.
  Result<void, Error> compare_content() {
    std::vector<std::string> names = plan_upload(local_, remote_).kept;
    if (names.empty()) return {};
    say(UploadStep::read, "comparing the content of " + count_of(names.size(), "file", "files") +
                              " it holds with the tree's (each is read whole)");
    Result<NameList, Error> list = NameList::write(names);
    if (!list) return fail(UploadStep::read, list.error());
    // Where rclone names the files that differ; an empty list of this program's to begin with.
    Result<NameList, Error> differ_list = NameList::write({});
    if (!differ_list) return fail(UploadStep::read, differ_list.error());
    const std::string& differ_name = differ_list->path();
    const ChildResult r = rclone({"check", local_.root.string(), root_, "--one-way", "--download",
                                  "--files-from-raw", list->path(), "--differ", differ_name},
                                 true);
    std::ifstream differ(differ_name);
    for (std::string name; std::getline(differ, name);)
      if (!name.empty()) remote_.differs.insert(name);
    if (!r && remote_.differs.empty()) return rclone_failed(UploadStep::read, r.error(), "comparing content");
    if (remote_.differs.empty()) {
      say(UploadStep::read, "every file it holds is the tree's");
    } else {
      std::string some;
      std::size_t n = 0;
      for (const auto& name : remote_.differs) some += (n++ ? ", " : "") + name;
      say(UploadStep::read, count_of(remote_.differs.size(), "file differs", "files differ") +
                                " from the tree's and will be sent again: " + some);
    }
    return {};
  }

  Result<void, Error> clear_staging() {
    if (!remote_.staging_left) return {};
    say(UploadStep::read, "removing the staging folder a stopped run left");
    return check(UploadStep::read, rclone({"purge", remote_path(root_, staging_folder)}),
                 "removing the staging folder");
  }

  std::uint64_t bytes_of(const std::vector<std::string>& names) const {
    std::uint64_t total = 0;
    for (const auto& n : names) total += local_.files.at(n);
    return total;
  }

  Result<void, Error> copy(UploadStep step, const std::vector<std::string>& names, const std::string& to,
                           const std::string& header, bool always) {
    if (names.empty()) return {};
    Result<NameList, Error> list = NameList::write(names);
    if (!list) return fail(step, list.error());
    std::vector<std::string> args = {"copy",       local_.root.string(), to,    "--files-from-raw",
                                     list->path(), "--header-upload",    header};
    if (always) args.push_back("--ignore-times");
    args.insert(args.end(), progress_.begin(), progress_.end());
    return check(step, rclone(args), "copying");
  }

  Result<void, Error> copy_direct() {
    const auto& names = report_.plan.direct;
    if (names.empty()) return {};
    say(UploadStep::direct,
        count_of(names.size(), "archive", "archives") + " under new names, " + mebibytes(bytes_of(names)));
    return copy(UploadStep::direct, names, root_, archive_header_, false);
  }

  Result<void, Error> stage() {
    const UploadPlan& plan = report_.plan;
    std::vector<std::string> small = plan.statements;
    if (plan.manifest) small.push_back(manifest_file_name);
    if (plan.replaced.empty() && small.empty()) return {};
    std::string what;
    if (!plan.replaced.empty())
      what = count_of(plan.replaced.size(), "replaced archive", "replaced archives") + " (" +
             mebibytes(bytes_of(plan.replaced)) + "), ";
    if (!plan.statements.empty()) what += count_of(plan.statements.size(), "statement", "statements") + ", ";
    if (plan.manifest) what += "Patch.txt, ";
    say(UploadStep::stage, what + "to " + staging_folder + "/");
    staged_ = true;
    const std::string to = remote_path(root_, staging_folder);
    if (auto archives = copy(UploadStep::stage, plan.replaced, to, archive_header_, true); !archives)
      return archives;
    return copy(UploadStep::stage, small, to, no_cache, true);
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
      if (r || r.error().kind == ChildFailure::not_started || r.error().kind == ChildFailure::interrupted) {
        rename_over_ = 1;
        return r;
      }
      rename_over_ = 0;
    }
    return rclone({"moveto", "--ignore-times", from, to});
  }

  Result<void, Error> move_archives() {
    const auto& names = report_.plan.replaced;
    if (names.empty()) return {};
    say(UploadStep::move_archives,
        "moving " + count_of(names.size(), "replaced archive", "replaced archives") + " into place");
    // The first one alone, which tells how this remote replaces a file.
    if (auto first = check(UploadStep::move_archives, move_into_place(names.front()),
                           moving_into_place(names.front()));
        !first)
      return first;
    std::size_t next = 1;
    std::mutex lock;
    Result<void, Error> first_failure;
    auto worker = [&] {
      for (;;) {
        std::string name;
        {
          std::lock_guard guard(lock);
          if (next >= names.size() || !first_failure || cancelled()) return;
          name = names[next++];
        }
        const ChildResult r = move_into_place(name);
        if (!r) {
          const ChildFailure& f = r.error();
          std::lock_guard guard(lock);
          if (first_failure)
            first_failure = failure(Error{
                f.kind == ChildFailure::interrupted ? ErrorKind::interrupted : ErrorKind::failed,
                f.kind == ChildFailure::not_started ? f.words : rclone_failure(moving_into_place(name), f)});
        }
      }
    };
    const unsigned threads =
        static_cast<unsigned>(std::min<std::size_t>(std::max(1u, options_.parallel_moves), names.size()));
    run_on_threads(threads, [&](unsigned) { worker(); });
    if (!first_failure) return fail(UploadStep::move_archives, first_failure.error());
    if (cancelled()) return fail(UploadStep::move_archives, interruption().error);
    return {};
  }

  Result<void, Error> move_manifest() {
    const UploadPlan& plan = report_.plan;
    for (const auto& name : plan.statements) {
      say(UploadStep::move_manifest, moving_into_place(name));
      if (auto moved = check(UploadStep::move_manifest, move_into_place(name), moving_into_place(name));
          !moved)
        return moved;
    }
    if (!plan.manifest) return {};
    say(UploadStep::move_manifest, moving_into_place(manifest_file_name) + " (launcher.ver " +
                                       std::to_string(local_.manifest.version) + ")");
    if (auto moved = check(UploadStep::move_manifest, move_into_place(manifest_file_name),
                           moving_into_place(manifest_file_name));
        !moved)
      return moved;
    manifest_moved_ = true;
    return {};
  }

  Result<void, Error> remove_stale() {
    const auto& names = report_.plan.removed;
    if (!names.empty()) {
      say(UploadStep::remove,
          "removing " + count_of(names.size(), "file", "files") + " the new Patch.txt no longer names");
      Result<NameList, Error> list = NameList::write(names);
      if (!list) return fail(UploadStep::remove, list.error());
      if (auto removed = check(UploadStep::remove,
                               rclone({"delete", root_, "--files-from-raw", list->path(), "-v"}), "removing");
          !removed)
        return removed;
      // Folders that held only removed archives, deepest first; on stores without folders, and for a
      // folder that still holds something, rclone refuses and nothing is lost.
      std::set<std::string> kept_folders;
      for (const auto& [name, size] : local_.files)
        for (std::string f = folder_of(name); !f.empty(); f = folder_of(f)) kept_folders.insert(f);
      std::set<std::string, std::greater<>> emptied;
      for (const auto& n : names)
        for (std::string f = folder_of(n); !f.empty() && !kept_folders.count(f); f = folder_of(f))
          emptied.insert(f);
      for (const auto& f : emptied) (void)rclone({"rmdir", remote_path(root_, f)});
    }
    if (staged_ || remote_.staging_left) (void)rclone({"rmdirs", remote_path(root_, staging_folder)});
    if (cancelled()) return fail(UploadStep::remove, interruption().error);
    return {};
  }

  // What the host holds now: every file of the tree, of the same size, and no staging folder.
  Result<void, Error> verify() {
    say(UploadStep::verify, "checking what the host holds now");
    std::map<std::string, std::uint64_t> files;
    bool staging = false;
    if (auto listed = list_remote(UploadStep::verify, files, staging); !listed) return listed;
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
    if (wrong.empty()) return {};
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

// rclone's own configuration when it has one (or the one named); otherwise an empty one of this
// program's, made into own_empty, so that rclone does not say on every call that it found none.
RcloneConfig rclone_config_for(const UploadOptions& options, std::string& own_empty) {
  RcloneConfig config;
  if (!options.rclone_config.empty()) {
    config.file = options.rclone_config;
    config.exists = fs::exists(options.rclone_config);
    config.args = {"--config", options.rclone_config};
    return config;
  }
  // "Configuration file is stored at:" or "Configuration file doesn't exist, but rclone will use
  // this path:", then the path.
  const ChildResult where = run_child(options.rclone, {"config", "file"}, true, options.cancel);
  std::string text = where ? where->output : where.error().said.output;
  while (!text.empty() && text.back() == '\n') text.pop_back();
  config.file = text.substr(text.rfind('\n') + 1);
  config.exists = !where || text.find("doesn't exist") == std::string::npos;
  if (config.exists) return config;
  own_empty = (fs::temp_directory_path() / "ravenmoor-rclone-XXXXXX").string();
  const int fd = ::mkstemp(own_empty.data());
  if (fd >= 0) {
    ::close(fd);
    config.args = {"--config", own_empty};
  } else {
    own_empty.clear();
  }
  return config;
}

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
    // An index travels as its archive does: before Patch.txt, through staging when it replaces one.
    const std::string path = name.substr(0, name.size() - (name.ends_with(".chunks") ? 11 : 4));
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
    if (current.count(fold_case(path)) || !check_publishable(path, 0)) continue;
    for (const std::string& name : {ManifestFacts::archive_of(path), ManifestFacts::index_of(path)})
      if (remote.files.count(name)) plan.removed.push_back(name);
  }
  // The index of a file that is now sent whole would describe another archive.
  for (const auto& [path, row] : local.manifest.rows) {
    const std::string index = ManifestFacts::index_of(path);
    if (remote.manifest.rows.count(path) && remote.files.count(index) && !local.files.count(index))
      plan.removed.push_back(index);
  }
  for (const auto& [name, size] : remote.files)
    if (is_statement_name(name) && !statement_belongs_to(name, local.manifest.version))
      plan.removed.push_back(name);
  return plan;
}

Result<UploadReport, Error> upload(const UploadOptions& options, UploadListener* listener) {
  std::error_code ec;
  if (!fs::is_directory(options.tree, ec))
    return failed("the tree " + options.tree.string() + " is not a folder");
  // A publishing run into the same tree meanwhile would change files under the upload's feet.
  const Result<std::unique_ptr<OutputLock>, Error> lock = OutputLock::acquire(options.tree);
  if (!lock) return failure(lock.error());
  const Result<LocalTree, Error> read = read_local_tree(options.tree);
  if (!read) return failure(read.error());
  const LocalTree& local = *read;
  std::string own_empty;  // the empty configuration made for rclone, removed at the end
  struct RemoveOwn {
    std::string* path;
    ~RemoveOwn() {
      if (!path->empty()) ::unlink(path->c_str());
    }
  } remove_own{&own_empty};
  const RcloneConfig config = rclone_config_for(options, own_empty);
  UploadReport report;
  auto cancelled = [&] { return options.cancel && options.cancel->load(); };
  for (const auto& remote : options.remotes) {
    if (cancelled()) break;
    report.remotes.push_back(RemoteRun(options, local, remote, config, listener).go());
    if (!report.remotes.back().outcome && report.outcome) report.outcome = report.remotes.back().outcome;
  }
  if (cancelled()) report.outcome = interruption();
  return report;
}

}  // namespace publish
