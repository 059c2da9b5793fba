#include "apply/extraction.h"
#include "apply/handover.h"
#include "apply/update_steps.h"
#include "apply/zip_archive.h"
#include "net/connection_log.h"
#include "platform/file_system.h"

namespace {

// Puts the archive's launcher in place as the update file when it is the one the manifest names.
// Nothing else of the archive is written: the launcher's archive has no business in the game folder.
bool unpack_launcher(RunState& run, const LauncherRow& row, const std::string& archive) {
  auto zip = ZipArchive::open(archive);
  if (!zip) {
    run.record({Fault::bad_archive, launcher_update_file, run.base_url(), "it is not a zip archive"});
    return false;
  }
  const std::int32_t own = find_member(*zip, FilePath(), FilePath(launcher_update_file));
  for (std::int32_t i = 0; i < zip->item_count(); ++i) {
    if (i == own) continue;
    if (const auto item = zip->item(i))
      ConnectionLog::log_line("launcher: skipped the member " + item->name + " of the launcher's archive");
  }
  if (own < 0) {
    run.record({Fault::wrong_content, launcher_update_file, run.base_url(),
                std::string("the archive holds no member named ") + launcher_update_file});
    return false;
  }
  ZipCheck check;
  check.max_size = row.size != 0 ? row.size : max_launcher_bytes;
  if (row.size != 0) check.size = row.size;
  check.hash = row.hash;
  // A signed update: the successor starts only as the bytes the publisher signed.
  if (row.is_signed) {
    check.sha256 = row.signed_sha256;
    if (check.sha256.empty()) {
      run.record({Fault::unverified, launcher_update_file, run.base_url(),
                  "the signed statement names no launcher"});
      return false;
    }
    check.member_times_and_attributes = false;
  }
  const ZipOutcome r = zip->extract(own, launcher_update_file, check);
  if (r) return true;
  // Whoever's fault it was, the run goes on with the launcher it has.
  static_cast<void>(record_extraction_failure(run, run.base_url(), *zip, r.error(), launcher_update_file));
  return false;
}

}  // namespace

LauncherStep GameFolderSteps::update_launcher(RunState& run, const LauncherRow& row) {
  // Without a launcher row there is nothing to compare with: every start would fetch it again.
  if (row.hash.empty()) return LauncherStep::go_on;
  if (row.own_hash == row.hash) return LauncherStep::go_on;
  // The same update failed to take the launcher's place at the last start: fetching it again would
  // only restart into the same failure, so this start plays with the launcher it has.
  if (const auto reason = take_failed_handover(row.hash)) {
    run.record({Fault::launcher_kept, launcher_file, "",
                "the launcher's update could not be put in place at the last start (" + *reason +
                    "); it is tried again at the next start"});
    return LauncherStep::go_on;
  }

  run.display->set_status(control::status_line, "Updating launcher");
  run.display->set_status(control::detail_line, launcher_file);
  run.display->show_bar(control::file_bar);
  run.display->set_bar(control::file_bar, 0);

  const std::string archive = FilePath(launcher_update_file).with_extension("zip").text();
  const std::uint64_t bound = archive_transfer_bound(row.size != 0 ? row.size : max_launcher_bytes);
  if (!run.download(archive, nullptr, true, nullptr, bound)) return LauncherStep::go_on;
  const bool unpacked = unpack_launcher(run, row, archive);
  platform::remove_file(archive);
  // Restart only into the executable the manifest names; otherwise the run goes on with the game
  // files and the current launcher, and ends telling why.
  if (!unpacked) return LauncherStep::go_on;
  // Archives carry no execute permission; the checked successor must be able to start.
  platform::make_executable(launcher_update_file);
  return LauncherStep::restart;
}
