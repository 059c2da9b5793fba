#pragma once
// What the transfers and the host race read and write of an update run. The update worker derives
// from it, so these stay the worker's fields.
#include <atomic>
#include <cstdint>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "common/display.h"
#include "common/transfer_meter.h"
#include "net/build_hosts.h"
#include "net/file_hosts.h"
#include "net/run_problem.h"
#include "net/run_record.h"
#include "net/transfers.h"

// What a run is pointed at and what it may do: the build's settings unless a test points it elsewhere.
// A run takes them when it is made and keeps them for its life.
struct RunSetup {
  // The hosts the run races.
  const std::vector<UpdateHost>* hosts = &update_hosts();
  // Only https hosts are raced (a build setting); redirects of an https host stay on https.
  bool https_only = false;
  // A file one host fails to bring is asked of the next host of file_hosts (the ignore_conn_errors
  // switch); off, the first host's failure is the file's.
  bool fail_over = build_switches.ignore_conn_errors;
  // Every probe fails without a request (the simulate_failure switch).
  bool simulate_failure = build_switches.simulate_failure;
  // The handle of the run's downloads that are given none; the caller keeps it. Null: none yet (the
  // update worker makes its own).
  CURL* handle = nullptr;
};

class RunState : public RunRecord {
 public:
  explicit RunState(DisplayChannels& channels, const RunSetup& setup = {})
      : display(&channels),
        hosts(setup.hosts),
        https_only(setup.https_only),
        fail_over(setup.fail_over),
        simulate_failure(setup.simulate_failure),
        transfer_handle_(setup.handle) {}
  virtual ~RunState() { wait_for_race_probes(); }
  RunState(const RunState&) = delete;
  RunState& operator=(const RunState&) = delete;

  // Set by the window's thread when the window closes during the run: every loop and transfer of the
  // run ends at its next look, and what that cuts short is no failure of the run.
  std::atomic<bool> stop_requested{false};
  DisplayChannels* display;
  // As RunSetup says.
  const std::vector<UpdateHost>* const hosts;
  const bool https_only;
  const bool fail_over;
  const bool simulate_failure;
  // Where the files of this run may come from, in the order they are asked (set by the race).
  FileHosts file_hosts;
  // Bytes done, speed and time left of the game files' downloads.
  TransferMeter meter;
  // New connections the archive transfers of this run opened (kept-alive ones are reused).
  std::atomic<std::uint64_t> connections_opened{0};

  // Probes of a decided race that had not ended when it was decided (a host in a TLS handshake does
  // not look at the winner flag until its library returns): they end on their own, and are waited
  // for here, before the next race and when the run state goes.
  // The race's winner, or the host that sent Patch.txt in its place; empty until a race succeeds.
  const std::string& base_url() const { return base_url_; }
  void settle_on_host(std::string host) { base_url_ = std::move(host); }
  // The host a download of the run goes to: the one it settled on, else the first of its hosts.
  const std::string& current_host() const {
    return !base_url_.empty() || hosts->empty() ? base_url_ : hosts->front();
  }
  CURL* transfer_handle() const { return transfer_handle_; }

  void keep_race_probes(std::vector<std::thread> probes);
  void wait_for_race_probes();
  // Downloads base URL + relative_path into the file of that relative path, refusing a body of more
  // than max_bytes. Once a download of the run has failed on the host's side, every later one fails
  // at once without a request. handle null: transfer_handle(). A failure is recorded: a fault of the
  // host sets offline, one of this computer (the file cannot be created or written) does not. A run
  // asked to stop fails every download at once and records nothing.
  [[nodiscard]] bool download(const std::string& relative_path, CURL* handle, bool show_progress,
                              DownloadResult* result, std::uint64_t max_bytes = any_size);
  // The same download from base, recording nothing: the caller decides what a failure means.
  [[nodiscard]] DownloadResult fetch(const UpdateHost& base, const std::string& relative_path, CURL* handle,
                                     bool show_progress, std::uint64_t max_bytes = any_size);

 protected:
  void forget_host() { base_url_.clear(); }
  void use_handle(CURL* handle) { transfer_handle_ = handle; }

 private:
  std::string base_url_;
  CURL* transfer_handle_;
  std::mutex race_probes_lock_;
  std::vector<std::thread> race_probes_;  // guarded by race_probes_lock_
};
