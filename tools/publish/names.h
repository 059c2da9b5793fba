#pragma once
// Which file names a manifest row and a player's file system can carry, and which names in a game
// folder belong to the launcher itself rather than to the game.
#include <cstdint>
#include <string>
#include <string_view>

namespace publish {

// The launcher reads Patch.txt lines of at most this many characters and drops the rest.
inline constexpr std::size_t max_row_length = 255;

// Why a path ("/"-separated, relative to the game folder) cannot be published, or empty text when it
// can. The size is that of the file, needed for the length of its manifest row.
std::string refuse_reason(std::string_view path, std::uint64_t size);

// True for files at the top of a game folder that the launcher writes or replaces on its own
// (its executable, its self-update copy, the manifest it downloads, its settings and its log):
// publishing them would make every player download them again and again.
bool is_launcher_owned(std::string_view path);

// The path with ASCII letters in lower case: Windows file systems treat such names as one file.
std::string fold_case(std::string_view path);

}  // namespace publish
