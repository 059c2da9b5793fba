#pragma once
// How an update run ends, kept in one place. Steps report what went wrong as a RunProblem and, when
// it ends the run's taking of files, say so here; whether the run is offline, the text the window
// shows first (first_error) and the outcome are all derived from what was reported, so they cannot
// disagree, and nothing else writes them.
#include <atomic>
#include <cstddef>
#include <mutex>
#include <string>
#include <vector>

#include "net/run_problem.h"

// A flag anyone may read and only the record writes.
class RunFlag {
 public:
  bool load() const { return value_.load(); }
  operator bool() const {
    return load();
  }  // NOLINT(google-explicit-constructor): read like the atomic it was
  // For what looks at it while it runs, such as a transfer's tries.
  const std::atomic<bool>& watched() const { return value_; }

 private:
  friend class RunRecord;
  std::atomic<bool> value_{false};
};

class RunRecord {
 public:
  // Set once a problem ended the run's taking of files and downloads: a host failed it, and unless a
  // fault of this computer decides otherwise the run ends OFFLINE, the game playable as it is.
  RunFlag offline;

  // Records what went wrong. The first problem of the run also becomes first_error: the library's
  // or the system's words as they stand for the failures the launcher always had, the whole text of
  // problem_text for the others. Does not end the run: a refused row or a bad archive skips that
  // file, and the caller decides when the run stops taking new ones.
  void record(const RunProblem& problem);
  // Records the problem and ends the run's taking of files.
  void end_run(const RunProblem& problem);
  // Ends the run's taking of files on what was recorded before.
  void end_run();
  // The first problem's words, as the window shows them; empty while none was recorded.
  std::string first_error_copy() const;
  bool has_host_fault() const;
  bool has_computer_fault() const;
  // How many problems were recorded so far (the list may keep fewer).
  std::size_t problem_count() const;
  // Every problem recorded so far, the first first (the list keeps at most max_kept_problems).
  std::vector<RunProblem> problems_copy() const;
  // How the run ended, by the rules the window applies once running is false: a computer fault
  // ends it FAILED, then a host fault (or offline) OFFLINE; otherwise done means READY and not done
  // SELF_UPDATE.
  RunResult result(bool done) const;
  // Forgets the previous run.
  void clear();

 private:
  static constexpr std::size_t max_kept_problems = 1000;
  mutable std::mutex lock_;
  std::string first_error_;           // guarded by lock_; written only while empty
  std::vector<RunProblem> problems_;  // guarded by lock_
  std::size_t problem_count_ = 0;     // guarded by lock_
  std::atomic<bool> host_fault_{false}, computer_fault_{false};
};
