#pragma once
// What the transfers and the host race read and write of an update run. The update worker derives
// from it, so these stay the worker's fields.
#include <atomic>
#include <mutex>
#include <string>
#include <vector>

#include "common/display.h"
#include "net/hosts.h"
#include "net/transfer.h"

class RunState {
 public:
  explicit RunState(DisplayChannels& channels) : display(&channels) {}
  virtual ~RunState() = default;
  RunState(const RunState&) = delete;
  RunState& operator=(const RunState&) = delete;

  std::string first_error;  // guarded by error_lock; written only while empty
  std::atomic<bool> offline{false};
  std::string base_url;  // race winner; empty until a race succeeds
  CURL* transfer_handle = nullptr;
  std::mutex error_lock;
  DisplayChannels* display;
  // The hosts this run races; the build's list unless a test points elsewhere.
  const std::vector<UpdateHost>* hosts = &update_hosts();

  // Keeps text as the run's error unless an earlier failure already set one.
  void set_first_error(const std::string& text);
  std::string first_error_copy();

  // Downloads base URL + relative_path into the file of that relative path. Once a download of the
  // run has failed, every later one fails at once without a request. handle null: transfer_handle.
  bool download(const std::string& relative_path, CURL* handle, bool show_progress, DownloadResult* result);
};
