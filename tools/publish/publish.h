#pragma once
// ravenmoor-publish: turns a game folder, a patch version and the launcher executable into what an
// update host serves: Patch.txt and one zip archive per file.
//
// Output tree (OUT):
//   Patch.txt                       "launcher.ver*N", the launcher row, one row per file sorted by
//                                   path ("path*HASH*SIZE", "/" separators), lines ending in LF
//   <path>.zip                      one member named after the file's last path component
//   <path>.zip.chunks               for a file of at least delta_min_bytes(): the index of its
//                                   chunks in the archive (update/chunk_index.h), whose member is
//                                   deflated chunk by chunk
//   ravenmoor.launcher_2.exe.zip    the launcher, member "ravenmoor.launcher_2.exe"
//   Patch.<version>.sig             with a signing key: the signed statement of the version (see
//                                   update/statement.h)
//
// A run never exposes a half-written file: every file is written under a temporary name and renamed
// once complete. New archives are renamed into place only after every file was packed, Patch.txt is
// replaced after them, and archives that the previous Patch.txt named but the new one does not are
// removed last. The statement goes into place after the archives and before Patch.txt, so the statement
// of whichever Patch.txt the tree holds is always there; statements of other versions go with the stale
// archives. A run that fails or is interrupted leaves the previous tree as it was.
#include <atomic>
#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

#include "publish/errors.h"
#include "update/delta_settings.h"

namespace publish {

namespace fs = std::filesystem;

inline constexpr int lowest_version = 1;
// The launcher stores the installed version in 16 bits and compares the low 16 bits only.
inline constexpr int highest_version = 65535;

// A statement stays good for four weeks unless the operator says otherwise: long enough to outlast a
// missed refresh (--refresh signs it again with a new expiry), short enough that a release an
// attacker keeps serving stops being taken.
inline constexpr int default_valid_days = 28;
// The channel a launcher of this build takes (its RAVENMOOR_UPDATE_CHANNEL).
[[nodiscard]] std::string default_channel();

struct PublishOptions {
  fs::path game_folder;
  fs::path output_folder;
  fs::path launcher;
  int version = 0;    // launcher.ver
  unsigned jobs = 0;  // worker threads; 0: one per hardware thread
  // libdeflate level, 1 (fastest) to 12 (smallest). Level 2 packs game data about as small as 6
  // (within a few per cent on tables, equal on text) in two thirds of the time.
  int level = 2;
  bool rewrite_all = false;                        // write every archive even when its content is unchanged
  std::uint64_t whole_file_limit = 256u << 20;     // files up to this size are compressed in memory
  std::uint64_t memory_budget = 1u << 30;          // bytes the workers may hold at once for that
  std::uint64_t chunked_from = delta_min_bytes();  // files of this size or more get a chunk index
  const std::atomic<bool>* cancel = nullptr;       // when it becomes true the run stops and cleans up
  fs::path sign_key;                               // a key file of --new-key: write the signed statement
  int valid_days = default_valid_days;             // the statement expires after this many days
  std::string channel = default_channel();         // the game and channel the statement belongs to
};

enum class Action {
  written,  // the archive was (re)written
  kept,     // the archive already held this content and was left alone
  removed,  // an output file that no longer belongs to the tree was deleted
  skipped,  // a game file that is not published
};

struct FileReport {
  Action action = Action::written;
  std::string path;  // game file ("/" separators); for removals the output file
  std::uint64_t size = 0;
  std::uint64_t packed = 0;  // archive size for written files
  bool stored = false;       // archive member left uncompressed
  std::string note;          // why it was skipped or removed
  // A file written chunk by chunk: its chunks, how many of them the previous index held already
  // (0 without one), and the size of its index.
  bool chunked = false;
  std::uint64_t chunks = 0, chunks_reused = 0, index_size = 0;
};

struct Progress {
  std::size_t files_done = 0, files_total = 0;
  std::uint64_t bytes_done = 0, bytes_total = 0;
  std::string current;  // the file just finished
};

// Receives events while a run goes on; calls come from worker threads, one at a time.
class PublishListener {
 public:
  virtual ~PublishListener() = default;
  virtual void file_done(const FileReport&) {}
  virtual void progress(const Progress&) {}
};

// What a run that went through did.
struct PublishReport {
  std::vector<FileReport> files;  // in the order the outcomes happened
  std::vector<std::string> warnings;
  std::size_t rows = 0;  // file rows in the new Patch.txt

  [[nodiscard]] std::vector<std::string> paths(Action action) const;  // sorted
};

// Fails, leaving the output folder as it was, with the first refusal or fault, or as interrupted.
Result<PublishReport, Error> publish(const PublishOptions& options, PublishListener* listener = nullptr);

}  // namespace publish
