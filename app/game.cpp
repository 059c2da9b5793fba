#include "app/game.h"

#include "common/file_path.h"
#include "common/system.h"
#include "platform/file_system.h"

Resolution resolution_size(std::uint32_t index) {
  switch (index) {
    case 0:
      return {640, 480};
    case 2:
      return {1024, 768};
    default:
      return {800, 600};
  }
}

std::string client_arguments(LauncherSettings& s, std::uint8_t edition) {
  if (!s.run_windowed) s.run_doublesz = false;
  std::string out = "noupd ";
  auto token = [&](const std::string& t) { out += t + " "; };
  if (edition == edition_zenith) {
    if (s.run_windowed) token("window");
    if (s.run_windowed && s.run_doublesz) token("-dsz");
    if (!s.run_windowed && s.run_borderless) token("-display=Borderless");
    if (s.run_language == 1) token("esp");
    const Resolution r = resolution_size(s.run_resolution);
    token("-rx=" + std::to_string(r.width) + " -ry=" + std::to_string(r.height));
  } else {
    if (s.run_windowed) token("window");
    if (s.run_windowed && s.run_doublesz) token("double");
    if (s.run_language == 1) token("esp");
    if (s.run_borderless) token("borderless");
  }
  return out;
}

void start_game(LauncherSettings& settings, std::uint8_t edition) {
  if (edition == edition_zenith) {
    start_program("client.exe", client_arguments(settings, edition_zenith));
    return;
  }
  const FilePath dir = FilePath::joined(launcher_folder(), FilePath("solstice"));
  // The client is started by its full path: a folder that cannot be entered still starts it, as the
  // client then reports what it misses.
  static_cast<void>(platform::set_current_folder(dir.text()));
  start_program(FilePath::joined(dir, FilePath("client.exe")).text(),
                client_arguments(settings, edition_solstice));
}
