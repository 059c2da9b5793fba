// launcher.cfg on arbitrary bytes: loading never crashes and keeps the settings' invariants; what is
// saved reads back the same.
#include <unistd.h>

#include <cstdio>
#include <cstdlib>

#include "app/settings.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static const bool ready = [] {
    char tmpl[] = "/tmp/fuzz-settings-XXXXXX";
    const char* d = mkdtemp(tmpl);
    return d && chdir(d) == 0;
  }();
  if (!ready) std::abort();
  FILE* f = std::fopen("launcher.cfg", "wb");
  if (!f) return 0;
  std::fwrite(data, 1, size, f);
  std::fclose(f);

  LauncherSettings s;
  s.set_start_values();
  s.load();
  if (s.run_language > 1 || s.run_resolution != 1) std::abort();
  s.save();
  LauncherSettings back;
  back.set_start_values();
  back.load();
  if (back.upd_version != s.upd_version || back.run_language != s.run_language ||
      back.run_windowed != s.run_windowed || back.run_borderless != s.run_borderless ||
      back.run_doublesz != s.run_doublesz)
    std::abort();
  return 0;
}
