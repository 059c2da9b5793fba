#pragma once
// The player's options and the installed patch version, kept in launcher.cfg in the game folder.
#include <cstdint>
#include <string>

#include "common/file_names.h"

class LauncherSettings {
 public:
  std::int16_t upd_version = 0;
  // launcher.cfg held a version that does not fit the 16 bits it is kept in (a hand-edited file):
  // upd_version is its low 16 bits, which match no version the launcher stored.
  bool upd_version_wrapped = false;
  std::uint8_t run_language = 0;  // 0 English, 1 Español
  std::int32_t language_choice = 0;
  std::uint32_t run_resolution = 1;
  bool run_windowed = false;
  bool run_doublesz = false;
  bool run_borderless = false;

  // The values the window sets right before loading: all options off, English, no version yet.
  void set_start_values();
  // A missing or unreadable file leaves the fields as they are.
  void load(const std::string& path = settings_file_name);
  // Failures are silent: the fields keep their values in memory.
  void save(const std::string& path = settings_file_name);
  void set_language(std::uint8_t value);
  void set_resolution(std::uint32_t value);
};
