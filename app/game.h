#pragma once
// The game clients of both editions and the command line they receive.
#include <cstdint>
#include <string>

#include "app/settings.h"

inline constexpr std::uint8_t edition_zenith = 0;
inline constexpr std::uint8_t edition_solstice = 1;

struct Resolution {
  std::uint32_t width, height;
};
Resolution resolution_size(std::uint32_t index);

// The client's command line; every token ends with one blank. Clears run_doublesz without
// run_windowed.
std::string client_arguments(LauncherSettings& settings, std::uint8_t edition);
// Starts the client of the edition (Solstice: from the launcher folder's "solstice" folder, which
// becomes the current folder). Nothing is reported when it cannot be started.
void start_game(LauncherSettings& settings, std::uint8_t edition);
