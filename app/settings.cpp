#include "app/settings.h"

#include <cstdio>
#include <cstring>

#include "common/text_file.h"
#include "update/tokenizer.h"

void LauncherSettings::set_start_values() {
  upd_version = -1;
  upd_version_wrapped = false;
  run_language = 0;
  run_windowed = false;
  run_doublesz = false;
  run_borderless = false;
}

void LauncherSettings::set_language(std::uint8_t value) { run_language = value >= 2 ? 0 : value; }

void LauncherSettings::set_resolution(std::uint32_t) { run_resolution = 1; }

void LauncherSettings::load(const std::string& path) {
  const auto content = read_text_file(path);
  if (!content) return;
  // The text ends at its first zero byte.
  CStrTok_2 tokens(content->c_str(), "= \t\n");
  while (const char* token = tokens.next_token()) {
    const std::string key = token;
    auto number = [&] {
      const char* v = tokens.next_token();
      return parse_int32(v ? v : "");
    };
    if (key == "run_windowed") {
      run_windowed = number() > 0;
    } else if (key == "run_borderless") {
      run_borderless = number() > 0;
    } else if (key == "run_language") {
      set_language(static_cast<std::uint8_t>(number()));
    } else if (key == "run_doublesz") {
      run_doublesz = number() > 0;
    } else if (key == "run_resolution") {
      tokens.next_token();
      set_resolution(1);
    } else if (key == "upd_version") {
      const std::int32_t value = number();
      upd_version = static_cast<std::int16_t>(static_cast<std::uint16_t>(value));
      upd_version_wrapped = value != upd_version;
    }
  }
}

void LauncherSettings::save(const std::string& path) {
  const bool doublesz = run_windowed && run_doublesz;
  char text[256];
  std::snprintf(text, sizeof text,
                "run_windowed = %d\nrun_borderless = %d\nrun_language = %d\nrun_renderer = %d\n"
                "run_doublesz = %d\nrun_resolution = %d\nupd_version = %d",
                run_windowed ? 1 : 0, run_borderless ? 1 : 0, run_language, 0, doublesz ? 1 : 0,
                static_cast<int>(run_resolution), upd_version);
  if (write_text_file(path, text)) run_doublesz = doublesz;
}
