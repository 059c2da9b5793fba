#include "apply/update_steps.h"
#include "apply/zip_archive.h"
#include "net/connection_log.h"
#include "platform/file_system.h"
#include "update/hash.h"

bool GameFolderSteps::update_launcher(UpdateWorker& w) {
  // Without a launcher row there is nothing to compare with: every start would fetch it again.
  if (w.launcher_hash.empty()) return false;
  if (hash_file(launcher_file) == w.launcher_hash) return false;

  w.display->set_status(control::status_line, "Updating launcher");
  w.display->set_status(control::detail_line, launcher_file);
  w.display->show_bar(control::file_bar);
  w.display->set_bar(control::file_bar, 0);

  const std::string archive = FilePath(launcher_update_file).with_extension("zip").text();
  if (!w.download(archive, nullptr, true, nullptr)) return false;
  if (auto zip = ZipArchive::open(archive)) {
    for (std::int32_t i = 0; i < zip->item_count(); ++i) {
      if (const auto item = zip->item(i)) zip->extract(i, item->name);
    }
    zip->close();
  }
  platform::remove_file(archive);

  // Restart only into the executable the manifest names.
  const std::string got = hash_file(launcher_update_file);
  if (got != w.launcher_hash) {
    ConnectionLog::log_line(std::string("launcher: ") + launcher_update_file + " " +
                            (got.empty() ? std::string("was not in the archive") : "has the hash " + got) +
                            ", the manifest names " + w.launcher_hash + "; keeping the current launcher");
    platform::remove_file(launcher_update_file);
    return false;
  }
  // Archives carry no execute permission; the checked successor must be able to start.
  platform::make_executable(launcher_update_file);
  return true;
}
