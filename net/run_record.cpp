#include "net/run_record.h"

namespace {

// The failures the launcher always reported keep their words in first_error as they stood.
std::string first_error_text(const RunProblem& p) {
  switch (p.fault) {
    case Fault::no_host:
    case Fault::transfer:
    case Fault::invalid_manifest:
    case Fault::no_handle:
    case Fault::no_thread:
      return p.detail;
    default:
      return problem_text(p);
  }
}

}  // namespace

void RunRecord::record(const RunProblem& problem) {
  (is_host_fault(problem.fault) ? host_fault_ : computer_fault_).store(true);
  std::lock_guard lock(lock_);
  if (first_error_.empty()) first_error_ = first_error_text(problem);
  if (problems_.size() < max_kept_problems) problems_.push_back(problem);
  ++problem_count_;
}

void RunRecord::end_run(const RunProblem& problem) {
  record(problem);
  end_run();
}

void RunRecord::end_run() { offline.value_.store(true); }

std::string RunRecord::first_error_copy() const {
  std::lock_guard lock(lock_);
  return first_error_;
}

bool RunRecord::has_host_fault() const { return host_fault_.load(); }
bool RunRecord::has_computer_fault() const { return computer_fault_.load(); }

std::size_t RunRecord::problem_count() const {
  std::lock_guard lock(lock_);
  return problem_count_;
}

std::vector<RunProblem> RunRecord::problems_copy() const {
  std::lock_guard lock(lock_);
  return problems_;
}

void RunRecord::clear() {
  std::lock_guard lock(lock_);
  first_error_.clear();
  problems_.clear();
  problem_count_ = 0;
  host_fault_.store(false);
  computer_fault_.store(false);
  offline.value_.store(false);
}

RunResult RunRecord::result(bool done) const {
  std::lock_guard lock(lock_);
  auto first_where = [&](bool host) -> RunProblem {
    for (const auto& p : problems_)
      if (is_host_fault(p.fault) == host) return p;
    return RunProblem{host ? Fault::transfer : Fault::system, "", "", first_error_};
  };
  if (computer_fault_.load()) return {Outcome::failed, first_where(false)};
  if (offline.load() || host_fault_.load()) return {Outcome::offline, first_where(true)};
  return {done ? Outcome::ready : Outcome::self_update, {}};
}
