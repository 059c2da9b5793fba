// One update check as the launcher runs it, against one base URL, in a game folder: the real
// pipeline (race, manifest, validation, downloads, checked extraction) without a window. The
// operators' tests run it between the steps of an upload to see what a player would get then.
// Usage: launcher_check BASE_URL FOLDER INSTALLED_VERSION   (-1: no completed update recorded)
// Prints "ready <version>", "offline <why>", "failed <why>" or "self_update"; exits 0 only when ready.
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "apply/update_steps.h"
#include "net/connection_log.h"
#include "support/recording_display.h"
#include "update/worker.h"

namespace {

struct Version final : InstalledVersion {
  std::int16_t value = -1;
  std::int16_t installed_version() const override { return value; }
  void store_installed_version(std::int16_t v) override { value = v; }
};

}  // namespace

int main(int argc, char** argv) {
  if (argc != 4) {
    std::fprintf(stderr, "usage: launcher_check BASE_URL FOLDER INSTALLED_VERSION\n");
    return 64;
  }
  if (::chdir(argv[2]) != 0) {
    std::perror(argv[2]);
    return 64;
  }
  ConnectionLog::set_path_before_first_use(FilePath("last_conn.log"));
  const std::vector<UpdateHost> hosts = {argv[1]};
  Version version;
  version.value = static_cast<std::int16_t>(std::atoi(argv[3]));
  RecordingDisplay display;
  GameFolderSteps steps{FilePath(std::string(argv[2]))};
  UpdateWorker worker(display, version, steps, {.run = {.hosts = &hosts}});
  worker.run_update();
  switch (worker.result().outcome) {
    case Outcome::ready:
      std::printf("ready %d\n", version.value);
      return 0;
    case Outcome::offline:
      std::printf("offline %s\n", worker.first_error_copy().c_str());
      return 2;
    case Outcome::failed:
      std::printf("failed %s\n", worker.first_error_copy().c_str());
      return 1;
    case Outcome::self_update:
      std::printf("self_update\n");
      return 3;
  }
  return 1;
}
