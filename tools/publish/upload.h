#pragma once
// Copies a published tree to update hosts through rclone (any remote it reaches: S3-compatible
// stores, the big clouds' object stores, SFTP, WebDAV, plain folders) in an order that never shows a
// launcher a Patch.txt whose archives are not all there:
//
//   1. archives under names the host's current Patch.txt does not use (new files, or files it lacks),
//      straight to their names: nobody asks for them yet (a large file's chunk index travels as its
//      archive does, in the same step);
//   2. archives that replace ones the current Patch.txt names, the statement(s) of the new version
//      and Patch.txt itself, to a staging folder on the host (.ravenmoor-upload/);
//   3. the staged archives moved into place;
//   4. the statement(s), then Patch.txt, moved into place;
//   5. the archives and statements that the new Patch.txt no longer names removed, and the staging
//      folder with them;
//   6. the host listed again: every file of the tree there with its size.
//
// Until step 3 the host serves its old Patch.txt with all of its archives; from step 4 on, the new
// one with all of its archives. Only a file whose content changed under the same name is briefly
// newer than the Patch.txt that names it, during the moves of step 3; a launcher that fetches it then
// finds it does not match its row and keeps the player's file. A run stopped at any point leaves the
// host in one of those states, and running again finishes the job.
#include <atomic>
#include <cstdint>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "publish/errors.h"
#include "publish/tree_files.h"

namespace publish {

// Where steps 2 to 4 stage files on the host, below the tree's root.
inline constexpr const char* staging_folder = ".ravenmoor-upload";

// What a host holds before the upload.
struct RemoteState {
  std::map<std::string, std::uint64_t> files;  // every file below the root with its size, staging excluded
  bool has_manifest = false;
  std::string manifest_text;  // when it has one
  ManifestFacts manifest;
  bool staging_left = false;  // a stopped run left files in the staging folder
  // (deep) Files the host holds at the tree's size whose content is not the tree's.
  std::set<std::string> differs;
};

struct UploadPlan {
  std::vector<std::string> direct;      // step 1
  std::vector<std::string> replaced;    // archives staged in step 2, moved in step 3
  std::vector<std::string> statements;  // staged in step 2, moved first in step 4
  bool manifest = false;                // Patch.txt staged in step 2, moved last in step 4
  std::vector<std::string> removed;     // step 5
  std::vector<std::string> kept;        // archives the host already holds as they are
  std::uint64_t bytes = 0;              // what steps 1 and 2 send at most

  bool nothing_to_do() const {
    return direct.empty() && replaced.empty() && statements.empty() && !manifest && removed.empty();
  }
};

// Decides what each step does for one host. An archive is kept when the host's Patch.txt has the same
// row for it and the host holds a file of the local archive's size (and, after a deep comparison, of
// its content); it is replaced through the staging
// folder when the host has it and its current Patch.txt names it (or cannot be read); otherwise it goes
// straight to its name, where rclone leaves a file alone that already equals the local one. Removed are
// only names the host's Patch.txt rows give (never other files of the host) and statements of other
// versions.
[[nodiscard]] UploadPlan plan_upload(const LocalTree& local, const RemoteState& remote);

// The remote path of name below a remote root as rclone writes it ("host:path", "host:", "/folder").
[[nodiscard]] std::string remote_path(const std::string& root, const std::string& name);

struct UploadOptions {
  fs::path tree;
  std::vector<std::string> remotes;
  std::string rclone = "rclone";
  // The configuration rclone reads its remotes from; empty: rclone's own when it has one, otherwise
  // an empty one of this program's (remotes given whole and folders need none).
  std::string rclone_config;
  bool dry_run = false;  // read each host and print the plan only
  // Files the host already holds at the size of the tree's are compared by content (rclone check
  // --download), and those that differ are sent again.
  bool deep = false;
  unsigned parallel_moves = 4;     // rclone processes moving staged files at once
  unsigned archive_max_age = 600;  // Cache-Control max-age of archives, in seconds
  const std::atomic<bool>* cancel = nullptr;
};

enum class UploadStep { read, direct, stage, move_archives, move_manifest, remove, verify, done };
[[nodiscard]] const char* step_name(UploadStep step);

struct RemoteReport {
  std::string remote;
  Result<void, Error> outcome;            // interrupted when cancel stopped it
  UploadStep reached = UploadStep::read;  // the step that failed, or done
  UploadPlan plan;
  std::optional<std::int32_t> old_version;  // what the host served before
  double seconds = 0;
  // What the host serves after the run, in words: "launcher.ver 8" or "launcher.ver 7 (unchanged)".
  std::string serves;
};

struct UploadReport {
  std::vector<RemoteReport> remotes;  // the hosts it went to, in order
  // The first host's failure, or an interruption, which also leaves the hosts after the last one
  // listed untouched.
  Result<void, Error> outcome;
};

// Receives what a run does as it goes; calls come from the calling thread.
class UploadListener {
 public:
  virtual ~UploadListener() = default;
  virtual void step(const std::string& /*remote*/, UploadStep, const std::string& /*what*/) {}
  // What rclone says as it goes: a file it sent, moved or removed, how far a transfer is, what failed.
  virtual void said(const std::string& /*remote*/, const std::string& /*line*/) {}
};

// Uploads to each remote in turn, each in the order above; a failed remote does not stop the others.
// Fails before any host is touched when the local tree cannot be uploaded.
Result<UploadReport, Error> upload(const UploadOptions& options, UploadListener* listener = nullptr);

}  // namespace publish
