#include "net/run_state.h"

void RunState::set_first_error(const std::string& text) {
  std::lock_guard lock(error_lock);
  if (first_error.empty()) first_error = text;
}

std::string RunState::first_error_copy() {
  std::lock_guard lock(error_lock);
  return first_error;
}

bool RunState::download(const std::string& relative_path, CURL* handle, bool show_progress,
                        DownloadResult* result) {
  if (offline.load()) return false;
  const std::string& base = !base_url.empty() ? base_url : (hosts->empty() ? base_url : hosts->front());
  const DownloadResult r = download_file(base, relative_path, handle ? handle : transfer_handle,
                                         show_progress ? display : nullptr);
  if (result) *result = r;
  if (r.ok) return true;
  set_first_error(r.error);
  offline.exchange(true);
  return false;
}
