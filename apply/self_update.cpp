#include "apply/extraction.h"
#include "apply/handover.h"
#include "apply/update_steps.h"
#include "apply/zip_archive.h"
#include "net/connection_log.h"
#include "platform/file_system.h"

namespace {

// Puts the archive's launcher in place as the update file when it is the one the manifest names.
// Nothing else of the archive is written: the launcher's archive has no business in the game folder.
bool unpack_launcher(UpdateWorker& w, const std::string& archive) {
  auto zip = ZipArchive::open(archive);
  if (!zip) {
    w.record({Fault::bad_archive, launcher_update_file, w.base_url, "it is not a zip archive"});
    return false;
  }
  const std::int32_t own = find_member(*zip, FilePath(), FilePath(launcher_update_file));
  for (std::int32_t i = 0; i < zip->item_count(); ++i) {
    if (i == own) continue;
    if (const auto item = zip->item(i))
      ConnectionLog::log_line("launcher: skipped the member " + item->name + " of the launcher's archive");
  }
  if (own < 0) {
    w.record({Fault::wrong_content, launcher_update_file, w.base_url,
              std::string("the archive holds no member named ") + launcher_update_file});
    return false;
  }
  ZipCheck check;
  check.max_size = w.launcher_size != 0 ? w.launcher_size : max_launcher_bytes;
  if (w.launcher_size != 0) check.size = w.launcher_size;
  check.hash = w.launcher_hash;
  // A signed update: the successor starts only as the bytes the publisher signed.
  if (w.signed_content.active) {
    check.sha256 = w.signed_content.launcher_sha256;
    if (check.sha256.empty()) {
      w.record(
          {Fault::unverified, launcher_update_file, w.base_url, "the signed statement names no launcher"});
      return false;
    }
    check.member_times_and_attributes = false;
  }
  const ZipResult r = zip->extract(own, launcher_update_file, check);
  if (r == ZipResult::ok) return true;
  // Whoever's fault it was, the run goes on with the launcher it has.
  static_cast<void>(record_extraction_failure(w, *zip, r, launcher_update_file));
  return false;
}

}  // namespace

LauncherStep GameFolderSteps::update_launcher(UpdateWorker& w) {
  // Without a launcher row there is nothing to compare with: every start would fetch it again.
  if (w.launcher_hash.empty()) return LauncherStep::go_on;
  if (w.own_launcher_hash() == w.launcher_hash) return LauncherStep::go_on;
  // The same update failed to take the launcher's place at the last start: fetching it again would
  // only restart into the same failure, so this start plays with the launcher it has.
  if (const auto reason = take_failed_handover(w.launcher_hash)) {
    w.record({Fault::launcher_kept, launcher_file, "",
              "the launcher's update could not be put in place at the last start (" + *reason +
                  "); it is tried again at the next start"});
    return LauncherStep::go_on;
  }

  w.display->set_status(control::status_line, "Updating launcher");
  w.display->set_status(control::detail_line, launcher_file);
  w.display->show_bar(control::file_bar);
  w.display->set_bar(control::file_bar, 0);

  const std::string archive = FilePath(launcher_update_file).with_extension("zip").text();
  const std::uint64_t bound =
      archive_transfer_bound(w.launcher_size != 0 ? w.launcher_size : max_launcher_bytes);
  if (!w.download(archive, nullptr, true, nullptr, bound)) return LauncherStep::go_on;
  const bool unpacked = unpack_launcher(w, archive);
  platform::remove_file(archive);
  // Restart only into the executable the manifest names; otherwise the run goes on with the game
  // files and the current launcher, and ends telling why.
  if (!unpacked) return LauncherStep::go_on;
  // Archives carry no execute permission; the checked successor must be able to start.
  platform::make_executable(launcher_update_file);
  return LauncherStep::restart;
}
