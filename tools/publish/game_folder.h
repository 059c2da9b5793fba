#pragma once
// The files of a game folder that are published, found and checked before anything is written.
#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

#include "publish/errors.h"

namespace publish {

namespace fs = std::filesystem;

struct GameFile {
  std::string path;  // relative to the game folder, "/" separators
  fs::path source;
  std::uint64_t size = 0;
};

struct SkippedFile {
  std::string path;
  std::string reason;
};

struct GameFolder {
  std::vector<GameFile> files;  // sorted by path, byte by byte
  std::vector<SkippedFile> skipped;
};

// Lists the regular files below game. Files that belong to the launcher and the launcher file
// itself (when it lies in the game folder) are skipped. Symbolic links, other special files, names
// a manifest row or a player's file system cannot carry, names that differ only in case, files that
// cannot be opened and files of 2 GiB or more are refused: the error names the first one found.
Result<GameFolder, Error> scan_game_folder(const fs::path& game, const fs::path& launcher);

}  // namespace publish
