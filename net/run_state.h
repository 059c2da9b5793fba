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
#include "net/host_list.h"
#include "net/hosts.h"
#include "net/run_problem.h"
#include "net/transfer.h"

class RunState {
 public:
  explicit RunState(DisplayChannels& channels) : display(&channels) {}
  virtual ~RunState() { wait_for_race_probes(); }
  RunState(const RunState&) = delete;
  RunState& operator=(const RunState&) = delete;

  std::string first_error;  // guarded by error_lock; written only while empty
  std::atomic<bool> offline{false};
  // Set by the window's thread when the window closes during the run: every loop and transfer of the
  // run ends at its next look, and what that cuts short is no failure of the run.
  std::atomic<bool> stop_requested{false};
  std::string base_url;  // race winner; empty until a race succeeds
  CURL* transfer_handle = nullptr;
  std::mutex error_lock;
  DisplayChannels* display;
  // The hosts this run races; the build's list unless a test points elsewhere.
  const std::vector<UpdateHost>* hosts = &update_hosts();
  // Only https hosts are raced (a build setting); redirects of an https host stay on https.
  bool https_only = false;
  // Where the files of this run may come from, in the order they are asked (set by the race).
  FileHosts file_hosts;
  // A file one host fails to bring is asked of the next host of file_hosts (the ignore_conn_errors
  // switch); off, the first host's failure is the file's.
  bool fail_over = build_switches.ignore_conn_errors;
  // Every probe fails without a request (the simulate_failure switch).
  bool simulate_failure = build_switches.simulate_failure;
  // Bytes done, speed and time left of the game files' downloads.
  TransferMeter meter;
  // New connections the archive transfers of this run opened (kept-alive ones are reused).
  std::atomic<std::uint64_t> connections_opened{0};

  std::string first_error_copy();

  // Probes of a decided race that had not ended when it was decided (a host in a TLS handshake does
  // not look at the winner flag until its library returns): they end on their own, and are waited
  // for here, before the next race and when the run state goes.
  void keep_race_probes(std::vector<std::thread> probes);
  void wait_for_race_probes();
  // Records what went wrong. The first problem of the run also becomes first_error: the library's
  // or the system's words as they stand for the failures the launcher always had, the whole text of
  // problem_text for the others. Does not touch offline: a refused row or a bad archive skips that
  // file, and the caller decides when the run stops taking new ones.
  void record(const RunProblem& problem);
  bool has_host_fault();
  bool has_computer_fault();
  // How many problems were recorded so far (the list may keep fewer).
  std::size_t problem_count();
  // Every problem recorded so far, the first first (the list keeps at most max_kept_problems).
  std::vector<RunProblem> problems_copy();
  // How the run ended, by the rules the window applies once running is false: a computer fault
  // ends it FAILED, then a host fault (or offline) OFFLINE, then an error text without offline
  // FAILED; otherwise done means READY and not done SELF_UPDATE.
  RunResult result(bool done);

  // No limit on the bytes of a download.
  static constexpr std::uint64_t any_size = ~std::uint64_t{0};
  // Downloads base URL + relative_path into the file of that relative path, refusing a body of more
  // than max_bytes. Once a download of the run has failed on the host's side, every later one fails
  // at once without a request. handle null: transfer_handle. A failure is recorded: a fault of the
  // host sets offline, one of this computer (the file cannot be created or written) does not. A run
  // asked to stop fails every download at once and records nothing.
  bool download(const std::string& relative_path, CURL* handle, bool show_progress, DownloadResult* result,
                std::uint64_t max_bytes = any_size);
  // The same download from base, recording nothing: the caller decides what a failure means.
  DownloadResult fetch(const UpdateHost& base, const std::string& relative_path, CURL* handle,
                       bool show_progress, std::uint64_t max_bytes = any_size);
  // What a failed download stands for: the host's fault, or this computer's.
  static Fault fault_of(const DownloadResult& r);

 protected:
  // Forgets the problems of the previous run; first_error is cleared by the worker's reset.
  void clear_problems();

 private:
  static constexpr std::size_t max_kept_problems = 1000;
  std::vector<RunProblem> problems_;  // guarded by error_lock
  std::size_t problem_count_ = 0;     // guarded by error_lock
  std::mutex race_probes_lock_;
  std::vector<std::thread> race_probes_;  // guarded by race_probes_lock_
  std::atomic<bool> host_fault_{false}, computer_fault_{false};
};
