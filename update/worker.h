#pragma once
// The update worker: runs one complete update of the game folder on a background thread and holds
// the state the window polls.
#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include "common/display.h"
#include "common/file_path.h"
#include "net/run_state.h"
#include "update/manifest.h"
#include "update/prepared_manifest.h"
#include "update/statement.h"
#include "update/trust.h"
#include "update/validation.h"

// Where the installed patch version lives (the settings file); the worker reads it for the log
// header and validation, and stores it after a complete update.
class InstalledVersion {
 public:
  virtual ~InstalledVersion() = default;
  virtual std::int16_t installed_version() const = 0;
  // The stored version was cut to its 16 bits when it was read: it stands for no version.
  virtual bool installed_version_wrapped() const { return false; }
  virtual void store_installed_version(std::int16_t version) = 0;
};

class UpdateWorker;

// What the files' step works on besides the run: the manifest's rows (it marks each one it brought),
// what a signed statement vouches for, and the lock the progress writes take.
struct FileWork {
  std::vector<PatchEntry>& rows;
  const SignedContent& signed_content;
  std::mutex& progress_lock;
};

// What the launcher's own update step leaves the run to do: go on with the game files, or end so
// that the launcher restarts into its checked successor.
enum class LauncherStep : std::uint8_t { go_on, restart };

// What the launcher's own update step needs to know: Patch.txt's launcher row, the running
// launcher's hash, and what a signed statement says of the successor.
struct LauncherRow {
  std::string hash;  // empty: Patch.txt names no launcher
  std::uint32_t size = 0;
  std::string own_hash;  // of the running launcher's file; read only when hash is not empty
  bool is_signed = false;
  std::string signed_sha256;  // with is_signed: the bytes the successor must be; empty when unnamed
};

// The steps of a run that change the game folder; they live above the worker.
class UpdateSteps {
 public:
  virtual ~UpdateSteps() = default;
  // The steps get the run's transfers, record and display (RunState) and what they need of the
  // manifest, not the whole worker.
  [[nodiscard]] virtual LauncherStep update_launcher(RunState& run, const LauncherRow& row) = 0;
  [[nodiscard]] virtual bool update_files(RunState& run, const FileWork& work) = 0;
  virtual void repair_dependencies(DisplayChannels& display, const std::atomic<bool>& stop) = 0;
};

// What a worker is pointed at and which updates it takes: the build's settings unless a test says
// otherwise. The run's https_only follows the trust's require_https.
struct WorkerSetup {
  RunSetup run;
  UpdateTrust trust = build_update_trust();
};

class UpdateWorker : public RunState, public PatchManifest {
 public:
  UpdateWorker(DisplayChannels& display, InstalledVersion& settings, UpdateSteps& steps,
               const WorkerSetup& setup = {});
  ~UpdateWorker() override;

  std::vector<FilePath> important_files;
  std::atomic<bool> running{false};  // written with release, read with acquire
  bool done = false;
  bool refresh_requested = false;
  std::mutex progress_lock;
  // Which updates are taken and, once a signed statement was verified, what it vouches for.
  const UpdateTrust trust;
  SignedContent signed_content;
  // The previous start's manifest, read ahead; the next run takes its rows when the host sends the
  // same bytes again.
  std::unique_ptr<PreparedManifest> prepared_manifest;

  void reset();
  void run_update();
  static unsigned update_thread_main(UpdateWorker* worker);
  static unsigned validation_thread_main(UpdateWorker* worker);

  void prepare_game_folders();
  // Patch.txt from the race's winner or, when it cannot send it, from the other hosts that answered
  // the race; false (the failure recorded) when none could. patch gets what the last host answered.
  [[nodiscard]] bool download_manifest(DownloadResult& patch);
  // With a key: fetches and checks the statement of Patch.txt's version; false (the run is then
  // OFFLINE, nothing of the game folder touched) when it does not vouch for this Patch.txt.
  [[nodiscard]] bool verify_update();
  void validate_files();
  [[nodiscard]] LauncherStep update_launcher();
  [[nodiscard]] bool update_files() {
    return steps_->update_files(*this, {rows, signed_content, progress_lock});
  }
  void repair_dependencies() { steps_->repair_dependencies(*display, stop_requested); }

  std::int16_t installed_version() const { return settings_->installed_version(); }
  // The hash of the launcher's own file, as hash_file gives it: the one read while the window waited
  // to start the run when the file still shows the facts it had then, otherwise read now.
  std::string own_launcher_hash();
  ValidationPolicy validation_policy() const;

  // The patch file may be no larger: a host that sends more is refused while it sends.
  static constexpr std::uint64_t max_manifest_bytes = 64u << 20;

  // How the run ended; read once running is false.
  RunResult result() { return RunState::result(done); }

 private:
  void tail();
  // The run's steps between the race and the files, in the order run_update takes them.
  void log_manifest_answer(const DownloadResult& patch);
  // Takes the rows of the Patch.txt on disk (or of the one read ahead when it is the same); false,
  // the run ended, when it is not a patch file.
  [[nodiscard]] bool read_manifest();
  void validate_rows();
  // Logs how the files' step ended and goes to the tail when the run is not cut short.
  void end_after_files(bool complete);
  // Logs what went wrong with single files (the updater threads leave the log to this thread).
  void log_file_problems();

  InstalledVersion* settings_;
  UpdateSteps* steps_;
  // Loads what the log header's first lines need and hashes the launcher's own file while the window
  // waits to start the run.
  std::thread warm_up_;
  HashAhead launcher_hash_ahead_;
};
