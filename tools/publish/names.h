#pragma once
// Which file names a manifest row and a player's file system can carry. What any path written into a
// game folder must obey, and which names there belong to the launcher itself (is_launcher_owned) and
// which only differ in letter case (fold_case), is shared with the launcher in common/safe_path.h.
#include <cstdint>
#include <string>
#include <string_view>

#include "common/safe_path.h"
#include "publish/errors.h"

namespace publish {

// The launcher reads Patch.txt lines of at most this many characters and drops the rest.
inline constexpr std::size_t max_row_length = 255;

// Whether a path ("/"-separated, relative to the game folder) can be published, and if not, why. The
// size is that of the file, needed for the length of its manifest row.
Result<void, Error> check_publishable(std::string_view path, std::uint64_t size);

// "12.3 MiB"
[[nodiscard]] std::string mebibytes(std::uint64_t bytes);

// "1 file", "2 files": a number with the word that goes with it.
[[nodiscard]] std::string count_of(std::size_t n, const char* one, const char* many);

// The folder of a "/"-separated relative path; empty for a path at the top.
[[nodiscard]] std::string folder_of(const std::string& path);

}  // namespace publish
