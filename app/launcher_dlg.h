#pragma once
// The launcher's window: timers, views, outcomes, Play and Refresh, option rules. Written once against
// Controls; the frontends only map control ids to widgets and call these handlers on their thread.
#include <cstdint>
#include <string>
#include <thread>

#include "app/controls.h"
#include "app/settings.h"
#include "update/worker.h"

namespace timer {
constexpr int startup = 0;
constexpr int update_poll = 1;
constexpr int validation_poll = 2;
}  // namespace timer

// Exit status of the process, by how the window ended.
enum ExitStatus : int {
  exit_ready = 0,  // closed after READY, or a client was started
  exit_failed = 1,
  exit_offline = 2,
  exit_self_update = 3,
  exit_modified_files = 4,
  // The window was closed before the check it had started (the update, or the one before Play) had
  // ended: nothing was decided, unlike an up-to-date check.
  exit_closed_during_check = 5,
};

class LauncherDlg final : public InstalledVersion {
 public:
  LauncherDlg(Controls& controls, UpdateSteps& steps, const WorkerSetup& setup = {});

  UpdateWorker worker;
  std::uint8_t play_edition = 0;
  LauncherSettings settings;

  void OnCreate();
  void OnTimer(int id);
  // Commands of buttons and check boxes, by control id.
  void OnCommand(int id);
  void OnPlay(std::uint8_t edition);
  void OnRefresh();
  void OnWindowedClicked();
  void OnBorderlessClicked();
  void OnDoubleSizeClicked();
  // The tooltip of a control: its string-table text, or empty (no tooltip).
  std::string OnToolTipText(int id);
  void SetView(bool ready);

  bool ready_view() const { return ready_view_; }
  bool closed() const { return closed_; }
  // The run ended FAILED: only closing the window is left.
  bool failed() const { return failed_; }
  // How the process ends, by what the window last saw: a window closed while its check still ran
  // has exit_closed_during_check.
  int exit_status() const { return checking_ && !closed_ ? exit_closed_during_check : exit_status_; }

  // Asks the run's thread, if any, to stop and waits until it has ended; its outcome is not shown.
  // A transfer notices within about a second, a connection being made within its connect timeout.
  void stop_run();

  std::int16_t installed_version() const override { return settings.upd_version; }
  bool installed_version_wrapped() const override { return settings.upd_version_wrapped; }
  void store_installed_version(std::int16_t version) override;

 private:
  void startup_tick();
  void update_poll_tick();
  void validation_poll_tick();
  // Starts update_thread_main and the poll of its end.
  void start_update_run();
  // Starts the run's thread once the previous one has ended; false when the system gave no thread.
  bool start_thread(unsigned (*entry)(UpdateWorker*));
  void close(int status);

  Controls& controls_;
  bool ready_view_ = false;
  bool closed_ = false;
  bool failed_ = false;
  int exit_status_ = exit_ready;
  // From the window's creation until the poll of the run it started has seen that run end.
  bool checking_ = false;
  // Last, so that it is stopped and joined before the worker it works on goes away.
  std::jthread run_thread_;
};
