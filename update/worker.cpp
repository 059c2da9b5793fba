#include "update/worker.h"

#include <mutex>
#include <optional>
#include <system_error>

#include "common/system.h"
#include "common/text_file.h"
#include "net/connection_log.h"
#include "net/curl_library.h"
#include "net/race.h"
#include "platform/file_system.h"
#include "update/hash.h"

using ConnectionLog::log_line;

namespace {

RunSetup run_setup_of(const WorkerSetup& setup) {
  RunSetup run = setup.run;
  run.https_only = setup.trust.require_https;
  return run;
}

}  // namespace

UpdateWorker::UpdateWorker(DisplayChannels& display_channels, InstalledVersion& settings, UpdateSteps& steps,
                           const WorkerSetup& setup)
    : RunState(display_channels, run_setup_of(setup)),
      trust(setup.trust),
      settings_(&settings),
      steps_(&steps) {
  reset();
  important_files = {FilePath("Zenith.exe")};
  // Loading the transfer library and its first version text (which loads its directory and
  // authentication modules) take some 25 ms that the run would otherwise spend before it contacts a
  // host: they happen while the window's start-up timer runs, with the handle the run uses. The
  // launcher's hash is recorded with the facts its file showed, under the rules of the hash record: a
  // file changed too recently to tell a later change apart is read again when it is compared.
  // The settings are read here, on the thread that made the worker: the warm-up thread never reads
  // what a test may change once the worker exists.
  auto warm_up = [this, make_handle = transfer_settings().create_handle] {
    use_handle(make_handle());
    // The library writes its version text into one buffer of its own: once per process, and never
    // beside a worker's log header, which has waited for this thread.
    static std::once_flag loaded;
    std::call_once(loaded, [] { curl_library().version(); });
    launcher_hash_ahead_.read(launcher_file, platform::file_clock_now());
  };
  try {
    warm_up_ = std::thread(warm_up);
  } catch (const std::system_error&) {
    warm_up();
  }
}

std::string UpdateWorker::own_launcher_hash() {
  if (warm_up_.joinable()) warm_up_.join();
  return launcher_hash_ahead_.hash(launcher_file);
}

LauncherStep UpdateWorker::update_launcher() {
  LauncherRow row;
  row.hash = launcher_hash;
  row.size = launcher_size;
  if (!row.hash.empty()) row.own_hash = own_launcher_hash();
  row.is_signed = signed_content.active;
  row.signed_sha256 = signed_content.launcher_sha256;
  return steps_->update_launcher(*this, row);
}

UpdateWorker::~UpdateWorker() {
  if (warm_up_.joinable()) warm_up_.join();
  if (transfer_handle()) curl_library().easy_cleanup(transfer_handle());
}

void UpdateWorker::reset() {
  clear();
  running.store(true, std::memory_order_release);
  done = false;
  forget_host();
  launcher_ver = 0;
  refresh_requested = false;
  rows.clear();
  signed_content = {};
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
  p.upd_version_wrapped = settings_->installed_version_wrapped();
  p.launcher_ver = launcher_ver;
  p.refresh_requested = refresh_requested;
  p.important_files = important_files;
  return p;
}

void UpdateWorker::validate_files() {
  ::validate_files(rows, validation_policy(), *display, progress_lock, &stop_requested);
}

void UpdateWorker::log_file_problems() {
  for (const RunProblem& p : problems_copy()) {
    if (p.fault == Fault::row_refused || p.fault == Fault::bad_archive || p.fault == Fault::wrong_content ||
        p.fault == Fault::unverified || p.fault == Fault::system || p.fault == Fault::launcher_kept)
      log_line("files: " + problem_text(p));
  }
}

void UpdateWorker::run_update() {
  if (warm_up_.joinable()) warm_up_.join();
  ConnectionLog::write_log_header(installed_version(), *hosts);
  prepare_game_folders();
  if (!race_hosts(*this)) return tail();

  display->set_status(control::status_line, "Checking for updates...");
  // The previous manifest's name goes once the thread that reads it has closed it.
  if (prepared_manifest) prepared_manifest->wait_until_removed();
  DownloadResult patch;
  const bool downloaded = download_manifest(patch);
  log_manifest_answer(patch);
  if (!downloaded) {
    // The manifest could not be written here: nothing to play offline about, the computer needs help.
    if (has_computer_fault()) return;
    return tail();
  }
  if (!read_manifest()) return tail();
  if (trust.key && !verify_update()) return tail();

  if (update_launcher() == LauncherStep::restart) return;
  if (has_computer_fault()) {
    log_line("files: update interrupted (" + problem_text(result().problem) + ")");
    return;
  }

  if (offline.load()) return tail();
  validate_rows();
  if (stop_requested.load()) return;
  const bool complete = update_files();
  log_file_problems();
  end_after_files(complete);
}

void UpdateWorker::log_manifest_answer(const DownloadResult& patch) {
  const auto disk = file_byte_size(manifest_file_name);
  std::string line = "patch: http=" + std::to_string(patch.http_code) +
                     " type=" + (patch.content_type.empty() ? std::string("-") : patch.content_type) +
                     " disk=" + std::to_string(disk.value_or(0)) + " bytes";
  if (!patch.effective_url.empty()) line += "\n         url " + patch.effective_url;
  if (!patch.problem.detail.empty()) line += "\n         error: " + patch.problem.detail;
  log_line(line);

  std::string start = "<missing>";
  if (std::FILE* f = platform::open_file(manifest_file_name, "rb")) {
    char bytes[160];
    const std::size_t n = std::fread(bytes, 1, sizeof bytes, f);
    std::fclose(f);
    start = ConnectionLog::printable_excerpt(bytes, n);
  }
  log_line("patch: starts with: " + start);
}

bool UpdateWorker::read_manifest() {
  // A signed update names its launcher in this Patch.txt or not at all: nothing of an earlier run's.
  if (trust.key) {
    launcher_hash.clear();
    launcher_size = 0;
  }
  const bool parsed =
      (prepared_manifest && prepared_manifest->adopt(manifest_file_name, *this)) || parse_manifest();
  prepared_manifest.reset();
  if (parsed) return true;
  end_run({Fault::invalid_manifest, manifest_file_name, base_url(),
           "The update server answered with an invalid patch file."});
  rows.clear();
  return false;
}

// Every file is looked at when the version changed; those that show the facts they had when they
// were last read keep their hash. A refresh reads them all and renews the record.
void UpdateWorker::validate_rows() {
  ValidationPolicy policy = validation_policy();
  const bool every_row = reads_every_row(policy);
  HashCache cache = every_row ? HashCache::load(hash_cache_file_name) : HashCache();
  policy.cache = every_row ? &cache : nullptr;
  policy.trust_cache = !refresh_requested;
  ::validate_files(rows, policy, *display, progress_lock, &stop_requested);
  if (every_row) cache.save(hash_cache_file_name);
}

void UpdateWorker::end_after_files(bool complete) {
  if (stop_requested.load()) {
    log_line("files: stopped, the window was closed");
    return;
  }
  if (has_computer_fault()) {
    log_line("files: update interrupted (" + problem_text(result().problem) + ")");
    return;
  }
  if (complete && !has_host_fault()) {
    log_line("files: up to date");
    return tail();
  }
  if (complete) {
    // Files the host could not bring are kept as they were; the game is played with them, and the
    // version is not stored, so the next start checks every file again.
    log_line("files: not all up to date (" + problem_text(result().problem) + ")");
    end_run();
    return tail();
  }
  log_line("files: update interrupted (" + first_error_copy() + ")");
  if (offline.load()) return tail();
}

// A host cut short by the winner never showed that it serves this game, so only those that answered
// the probe stand in for the winner, in the order they answered. The winner's failure stays the run's
// when none can send the manifest; one of them that can becomes the host of the run, and the manifest
// it sends is read and checked as the winner's would be.
bool UpdateWorker::download_manifest(DownloadResult& patch) {
  if (offline.load() || stop_requested.load()) return false;
  std::vector<UpdateHost> from{current_host()};
  if (fail_over)
    for (const UpdateHost& h : file_hosts.answered_hosts())
      if (h != from.front()) from.push_back(h);
  std::optional<RunProblem> first;
  for (std::size_t i = 0; i < from.size(); ++i) {
    patch = fetch(from[i], manifest_file_name, nullptr, true, max_manifest_bytes);
    if (patch.ok()) {
      if (i > 0) {
        settle_on_host(from[i]);
        log_line("patch: taken from " + from[i]);
      }
      return true;
    }
    if (stop_requested.load()) return false;
    RunProblem problem = patch.problem;
    problem.file = manifest_file_name;
    problem.host = from[i];
    if (!is_host_fault(problem.fault)) {
      record(problem);
      return false;
    }
    if (!first) first = problem;
    if (i + 1 < from.size()) {
      // Its files are asked of it only once the others failed them.
      file_hosts.strike_off(from[i]);
      log_line("patch: " + problem_text(problem) + "; " + from[i] + " left, asking " + from[i + 1]);
    }
  }
  end_run(*first);
  return false;
}

void UpdateWorker::tail() {
  // The window has closed: nobody waits for the outcome, and no question is asked of the player.
  if (stop_requested.load()) return;
  repair_dependencies();
  if (offline.load()) {
    platform::remove_file(manifest_file_name);
    log_line("result: OFFLINE, starting with the local files");
  } else {
    log_line("result: ready");
  }
  if (launcher_ver != 0 && !offline.load())
    settings_->store_installed_version(static_cast<std::int16_t>(static_cast<std::uint16_t>(launcher_ver)));
  display->set_bar(control::overall_bar, 1000);
  display->set_status(control::status_line, "");
  display->set_status(control::detail_line, "");
  done = true;
}
