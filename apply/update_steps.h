#pragma once
// The steps of an update run that change the game folder: the parallel file updater, the launcher's
// self-update and the removal of runtime-library copies.
#include <cstdint>
#include <string>
#include <vector>

#include "common/file_names.h"
#include "common/file_path.h"
#include "update/worker.h"

inline constexpr const char* stopped_program = "DevEvirarid.exe";

// Runtime libraries the game folder must not hold copies of, in the order they are removed.
extern const std::vector<std::string> runtime_library_names;

class GameFolderSteps final : public UpdateSteps {
 public:
  // launcher_folder: where the runtime libraries are removed (the launcher's own folder).
  explicit GameFolderSteps(FilePath folder = launcher_folder());

  LauncherStep update_launcher(RunState& run, const LauncherRow& row) override;
  bool update_files(RunState& run, const FileWork& work) override;
  void repair_dependencies(DisplayChannels& display, const std::atomic<bool>& stop) override;

  // What the start's walk of the game folder found (remove_leftover_temporaries): when it found no
  // partial download, a run looks for stale ones only once this program has made some.
  void partial_downloads_seen_at_start(bool seen) { partial_downloads_possible_ = seen; }

 private:
  FilePath launcher_folder_;
  bool partial_downloads_possible_ = true;
};

// An archive may carry, besides its own file, at most this many further members of at most this many
// bytes together; they come on the wire within archive_records_allowance.
inline constexpr std::uint32_t max_extra_members = 16;
inline constexpr std::uint64_t max_extra_member_bytes = 16u << 20;
// Room in an archive's transfer for its records (names, extra fields, comment, central directory)
// and small extra members.
inline constexpr std::uint64_t archive_records_allowance = 1u << 20;
// The launcher's own size when its manifest row gives none.
inline constexpr std::uint32_t max_launcher_bytes = 64u << 20;
// The most bytes the archive of a file of this size can take on the wire; more is refused while it
// arrives.
std::uint64_t archive_transfer_bound(std::uint32_t size);

// Stops every running process named exactly like name; failures are ignored.
void stop_processes(const std::string& name);
