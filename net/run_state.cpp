#include "net/run_state.h"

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

DownloadResult RunState::fetch(const UpdateHost& base, const std::string& relative_path, CURL* handle,
                               bool show_progress, std::uint64_t max_bytes) {
  DownloadRequest q;
  q.base_url = base;
  q.path = relative_path;
  q.local_path = relative_path;
  q.max_bytes = max_bytes;
  q.stop = &stop_requested;
  q.file_bar = show_progress ? display : nullptr;
  return ::download(q, handle ? handle : transfer_handle_);
}

bool RunState::download(const std::string& relative_path, CURL* handle, bool show_progress,
                        DownloadResult* result, std::uint64_t max_bytes) {
  if (offline.load() || stop_requested.load()) return false;
  const std::string& base = current_host();
  DownloadResult r = fetch(base, relative_path, handle, show_progress, max_bytes);
  if (r.ok()) {
    if (result) *result = std::move(r);
    return true;
  }
  if (!stop_requested.load()) {
    const RunProblem problem{r.problem.fault, relative_path, base, r.problem.detail, r.problem.library_code};
    if (is_host_fault(problem.fault))
      end_run(problem);
    else
      record(problem);
  }
  if (result) *result = std::move(r);
  return false;
}
