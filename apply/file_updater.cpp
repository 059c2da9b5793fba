#include <curl/curl.h>

#include <algorithm>
#include <atomic>
#include <thread>

#include "apply/update_steps.h"
#include "apply/zip_archive.h"
#include "common/system.h"
#include "platform/file_system.h"
#include "platform/process.h"
#include "platform/system_info.h"

namespace {

struct UpdaterShared {
  std::vector<PatchEntry*> pending;
  std::uint32_t pending_count = 0;
  std::atomic<std::uint32_t> next{0};
  std::atomic<std::uint32_t> completed{0};
  std::atomic<bool> failed{false};
  UpdateWorker* worker = nullptr;
};

// The folder an archive lies in, rebuilt from its components; empty for the current folder.
FilePath folder_of(const FilePath& archive) {
  const auto parts = archive.components();  // last one first
  FilePath folder;
  for (std::size_t i = parts.size(); i-- > 1;) folder.join(parts[i]);
  return folder;
}

// False when the download failed; the run then takes no further row.
bool update_row(UpdaterShared& s, PatchEntry& row, CURL* handle) {
  UpdateWorker& w = *s.worker;
  const FilePath archive = row.path.with_extension("zip");
  std::string transfer = archive.text();
  std::replace(transfer.begin(), transfer.end(), '\\', '/');
  if (!w.download(transfer, handle, false, nullptr)) {
    s.failed.exchange(true);
    return false;
  }
  if (auto zip = ZipArchive::open(archive.text())) {
    const FilePath destination = folder_of(archive);
    for (std::int32_t i = 0; i < zip->item_count(); ++i) {
      const auto item = zip->item(i);
      if (!item) continue;
      zip->extract(i, FilePath::joined(destination, FilePath(item->name)).text());
    }
    zip->close();
    platform::remove_file(archive.text());
  }
  return true;
}

void file_updater_thread_main(UpdaterShared& s) {
  UpdateWorker& w = *s.worker;
  CURL* handle = transfer_settings().create_handle();
  if (!handle) {
    w.set_first_error("Failed to init worker CURL handle");
    s.failed.exchange(true);
    return;
  }
  while (!s.failed.load()) {
    const std::uint32_t k = s.next.fetch_add(1);
    if (k >= s.pending_count) break;
    PatchEntry& row = *s.pending[k];
    {
      std::lock_guard lock(w.progress_lock);
      w.display->set_status(control::status_line, "Updating files (" +
                                                      std::to_string(s.completed.load() + 1) + "/" +
                                                      std::to_string(s.pending_count) + ")");
      w.display->set_status(control::detail_line, row.path.text());
      w.display->show_bar(control::file_bar);
      w.display->set_bar(control::file_bar, 0);
    }
    if (!update_row(s, row, handle)) break;
    const std::uint32_t finished = s.completed.fetch_add(1) + 1;
    {
      std::lock_guard lock(w.progress_lock);
      const int position =
          static_cast<int>(static_cast<float>(finished) / static_cast<float>(s.pending_count) * 1000.0);
      w.display->set_bar(control::overall_bar, position);
    }
  }
  curl_easy_cleanup(handle);
}

}  // namespace

void stop_processes(const std::string& name) {
  for (std::uint8_t counter = 0;; ++counter) {
    std::uint32_t pid = 0;
    const std::uint8_t n = count_processes(name, &pid);
    if (counter >= n) return;
    platform::terminate_process(pid);
  }
}

bool GameFolderSteps::update_files(UpdateWorker& w) {
  w.display->set_bar(control::overall_bar, 0);
  UpdaterShared s;
  s.worker = &w;
  for (auto& row : w.rows)
    if (!row.valid) s.pending.push_back(&row);
  s.pending_count = static_cast<std::uint32_t>(s.pending.size());

  const FilePath program(stopped_program);
  if (std::any_of(s.pending.begin(), s.pending.end(), [&](PatchEntry* r) { return r->path.equals(program); }))
    stop_processes(stopped_program);
  if (s.pending.empty()) return true;

  unsigned count = platform::hardware_threads();
  if (count == 0) count = 1;
  count = std::min<unsigned>(count, s.pending_count);
  std::vector<std::thread> threads;
  for (unsigned i = 0; i < count; ++i) {
    try {
      threads.emplace_back(file_updater_thread_main, std::ref(s));
    } catch (const std::system_error&) {
      break;  // the threads already running share the rows out among themselves
    }
  }
  if (threads.empty()) file_updater_thread_main(s);
  for (auto& t : threads) t.join();
  return !s.failed.load();
}
