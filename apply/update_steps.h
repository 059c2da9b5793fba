#pragma once
// The steps of an update run that change the game folder: the parallel file updater, the launcher's
// self-update and the removal of runtime-library copies.
#include <string>
#include <vector>

#include "common/file_path.h"
#include "update/worker.h"

inline constexpr const char* launcher_file = "ravenmoor.launcher.exe";
inline constexpr const char* stopped_program = "DevEvirarid.exe";

// Runtime libraries the game folder must not hold copies of, in the order they are removed.
extern const std::vector<std::string> runtime_library_names;

class GameFolderSteps final : public UpdateSteps {
 public:
  // launcher_folder: where the runtime libraries are removed (the launcher's own folder).
  explicit GameFolderSteps(FilePath launcher_folder = module_path(1));

  bool update_launcher(UpdateWorker& worker) override;
  bool update_files(UpdateWorker& worker) override;
  void repair_dependencies(UpdateWorker& worker) override;

 private:
  FilePath launcher_folder_;
};

// Stops every running process named exactly like name; failures are ignored.
void stop_processes(const std::string& name);
