#include "net/run_state.h"

std::string RunState::first_error_copy() {
  std::lock_guard lock(error_lock);
  return first_error;
}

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

void RunState::record(const RunProblem& problem) {
  (is_host_fault(problem.fault) ? host_fault_ : computer_fault_).store(true);
  std::lock_guard lock(error_lock);
  if (first_error.empty()) first_error = first_error_text(problem);
  if (problems_.size() < max_kept_problems) problems_.push_back(problem);
  ++problem_count_;
}

std::size_t RunState::problem_count() {
  std::lock_guard lock(error_lock);
  return problem_count_;
}

void RunState::keep_race_probes(std::vector<std::thread> probes) {
  std::lock_guard lock(race_probes_lock_);
  for (auto& p : probes) race_probes_.push_back(std::move(p));
}

void RunState::wait_for_race_probes() {
  std::vector<std::thread> probes;
  {
    std::lock_guard lock(race_probes_lock_);
    probes.swap(race_probes_);
  }
  for (auto& p : probes) p.join();
}

bool RunState::has_host_fault() { return host_fault_.load(); }
bool RunState::has_computer_fault() { return computer_fault_.load(); }

std::vector<RunProblem> RunState::problems_copy() {
  std::lock_guard lock(error_lock);
  return problems_;
}

void RunState::clear_problems() {
  std::lock_guard lock(error_lock);
  problems_.clear();
  problem_count_ = 0;
  host_fault_.store(false);
  computer_fault_.store(false);
}

RunResult RunState::result(bool done) {
  std::lock_guard lock(error_lock);
  auto first_where = [&](bool host) -> RunProblem {
    for (const auto& p : problems_)
      if (is_host_fault(p.fault) == host) return p;
    // A failure recorded only as a text (by code that predates the problems).
    return RunProblem{host ? Fault::transfer : Fault::system, "", "", first_error};
  };
  if (computer_fault_.load()) return {Outcome::failed, first_where(false)};
  if (offline.load() || host_fault_.load()) return {Outcome::offline, first_where(true)};
  if (!first_error.empty()) return {Outcome::failed, first_where(false)};
  return {done ? Outcome::ready : Outcome::self_update, {}};
}

DownloadResult RunState::fetch(const UpdateHost& base, const std::string& relative_path, CURL* handle,
                               bool show_progress, std::uint64_t max_bytes) {
  return download_file(base, relative_path, handle ? handle : transfer_handle,
                       show_progress ? display : nullptr, max_bytes, &stop_requested);
}

Fault RunState::fault_of(const DownloadResult& r) {
  return r.local_failure ? Fault::system : r.too_large ? Fault::too_large : Fault::transfer;
}

bool RunState::download(const std::string& relative_path, CURL* handle, bool show_progress,
                        DownloadResult* result, std::uint64_t max_bytes) {
  if (offline.load() || stop_requested.load()) return false;
  const std::string& base = !base_url.empty() ? base_url : (hosts->empty() ? base_url : hosts->front());
  const DownloadResult r = fetch(base, relative_path, handle, show_progress, max_bytes);
  if (result) *result = r;
  if (r.ok) return true;
  if (stop_requested.load()) return false;
  const Fault fault = fault_of(r);
  record({fault, relative_path, base, r.error});
  if (is_host_fault(fault)) offline.exchange(true);
  return false;
}
