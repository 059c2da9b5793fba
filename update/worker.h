#pragma once
// The update worker: runs one complete update of the game folder on a background thread and holds
// the state the window polls.
#include <atomic>
#include <cstdint>
#include <mutex>
#include <vector>

#include "common/display.h"
#include "common/file_path.h"
#include "net/run_state.h"
#include "update/manifest.h"
#include "update/validation.h"

// Where the installed patch version lives (the settings file); the worker reads it for the log
// header and validation, and stores it after a complete update.
class InstalledVersion {
 public:
  virtual ~InstalledVersion() = default;
  virtual std::int16_t installed_version() const = 0;
  virtual void store_installed_version(std::int16_t version) = 0;
};

class UpdateWorker;

// The steps of a run that change the game folder; they live above the worker.
class UpdateSteps {
 public:
  virtual ~UpdateSteps() = default;
  virtual bool update_launcher(UpdateWorker& worker) = 0;
  virtual bool update_files(UpdateWorker& worker) = 0;
  virtual void repair_dependencies(UpdateWorker& worker) = 0;
};

class UpdateWorker : public RunState, public PatchManifest {
 public:
  UpdateWorker(DisplayChannels& display, InstalledVersion& settings, UpdateSteps& steps);
  ~UpdateWorker() override;

  std::vector<FilePath> important_files;
  std::atomic<bool> running{false};  // written with release, read with acquire
  bool done = false;
  bool refresh_requested = false;
  std::mutex progress_lock;

  void reset();
  void run_update();
  static unsigned update_thread_main(UpdateWorker* worker);
  static unsigned validation_thread_main(UpdateWorker* worker);

  void prepare_game_folders();
  void validate_files();
  bool update_launcher() { return steps_->update_launcher(*this); }
  bool update_files() { return steps_->update_files(*this); }
  void repair_dependencies() { steps_->repair_dependencies(*this); }

  std::int16_t installed_version() const { return settings_->installed_version(); }
  ValidationPolicy validation_policy() const;

 private:
  void tail(bool store_version);
  // Hashes the rows the file update just wrote; false when any of them still differs.
  bool verify_updated_rows(const std::vector<std::size_t>& updated);

  InstalledVersion* settings_;
  UpdateSteps* steps_;
};
