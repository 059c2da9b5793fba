#include "update/worker.h"

#include <curl/curl.h>

#include "common/system.h"
#include "common/text_file.h"
#include "net/connection_log.h"
#include "net/race.h"
#include "platform/file_system.h"
#include "update/hash.h"

using ConnectionLog::log_line;

UpdateWorker::UpdateWorker(DisplayChannels& display_channels, InstalledVersion& settings, UpdateSteps& steps)
    : RunState(display_channels), settings_(&settings), steps_(&steps) {
  reset();
  important_files = {FilePath("Zenith.exe")};
  curl_global_init(CURL_GLOBAL_ALL);
  transfer_handle = transfer_settings().create_handle();
}

UpdateWorker::~UpdateWorker() {
  if (transfer_handle) curl_easy_cleanup(transfer_handle);
}

void UpdateWorker::reset() {
  {
    std::lock_guard lock(error_lock);
    first_error.clear();
  }
  running.store(true, std::memory_order_release);
  done = false;
  offline.exchange(false);
  base_url.clear();
  launcher_ver = 0;
  refresh_requested = false;
  rows.clear();
}

unsigned UpdateWorker::update_thread_main(UpdateWorker* worker) {
  worker->run_update();
  worker->running.store(false, std::memory_order_release);
  return 0;
}

unsigned UpdateWorker::validation_thread_main(UpdateWorker* worker) {
  worker->validate_files();
  worker->running.store(false, std::memory_order_release);
  return 0;
}

void UpdateWorker::prepare_game_folders() {
  for (const char* name : {"amd", "ost", "sfx", "gfx", "data"}) create_directory(FilePath(name));
}

ValidationPolicy UpdateWorker::validation_policy() const {
  ValidationPolicy p;
  p.upd_version = installed_version();
  p.launcher_ver = launcher_ver;
  p.refresh_requested = refresh_requested;
  p.important_files = important_files;
  return p;
}

void UpdateWorker::validate_files() { ::validate_files(rows, validation_policy(), *display, progress_lock); }

bool UpdateWorker::verify_updated_rows(const std::vector<std::size_t>& updated) {
  bool all_good = true;
  for (std::size_t i : updated) {
    const PatchEntry& row = rows[i];
    if (hash_file(row.path.text()) != row.expected_hash) {
      log_line("files: " + row.path.text() + " still differs from the manifest after the update");
      all_good = false;
    }
  }
  return all_good;
}

void UpdateWorker::run_update() {
  ConnectionLog::write_log_header(installed_version(), *hosts);
  prepare_game_folders();
  if (!race_hosts(*this)) return tail(true);

  display->set_status(control::status_line, "Checking for updates...");
  DownloadResult result;
  const bool downloaded = download(manifest_file_name, nullptr, true, &result);
  {
    const auto disk = file_byte_size(manifest_file_name);
    std::string line = "patch: http=" + std::to_string(result.http_code) +
                       " type=" + (result.content_type.empty() ? std::string("-") : result.content_type) +
                       " disk=" + std::to_string(disk.value_or(0)) + " bytes";
    if (!result.effective_url.empty()) line += "\n         url " + result.effective_url;
    if (!result.error.empty()) line += "\n         error: " + result.error;
    log_line(line);
  }
  {
    std::string start = "<missing>";
    if (std::FILE* f = platform::open_file(manifest_file_name, "rb")) {
      char bytes[160];
      const std::size_t n = std::fread(bytes, 1, sizeof bytes, f);
      std::fclose(f);
      start = ConnectionLog::printable_excerpt(bytes, n);
    }
    log_line("patch: starts with: " + start);
  }
  if (!downloaded) return tail(true);

  if (!parse_manifest()) {
    set_first_error("The update server answered with an invalid patch file.");
    rows.clear();
    offline.exchange(true);
    return tail(true);
  }

  if (update_launcher()) return;  // the launcher restarts into its successor

  if (offline.load()) return tail(true);
  validate_files();
  std::vector<std::size_t> pending;
  for (std::size_t i = 0; i < rows.size(); ++i)
    if (!rows[i].valid) pending.push_back(i);
  if (update_files()) {
    log_line("files: up to date");
    // A file the update could not write correctly would otherwise count as valid at every start;
    // leaving the version unstored makes the next start check every file again.
    return tail(verify_updated_rows(pending));
  }
  log_line("files: update interrupted (" + first_error_copy() + ")");
  if (offline.load()) return tail(true);
}

void UpdateWorker::tail(bool store_version) {
  repair_dependencies();
  if (offline.load()) {
    platform::remove_file(manifest_file_name);
    log_line("result: OFFLINE, starting with the local files");
  } else {
    log_line("result: ready");
  }
  if (launcher_ver != 0 && !offline.load() && store_version)
    settings_->store_installed_version(static_cast<std::int16_t>(static_cast<std::uint16_t>(launcher_ver)));
  display->set_bar(control::overall_bar, 1000);
  display->set_status(control::status_line, "");
  display->set_status(control::detail_line, "");
  done = true;
}
