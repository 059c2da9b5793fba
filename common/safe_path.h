#pragma once
// Which relative paths from outside (a manifest row, a download target, a file to publish) the
// launcher may write inside the game folder on every system, and which names in a game folder belong
// to the launcher itself.
#include <string>
#include <string_view>

#include "common/file_path.h"
#include "common/result.h"

// Whether the path, relative to the game folder with "\" or "/" separators, may be written there, and
// when not, why. Refused: an empty path, an absolute one (leading separator, UNC share, drive),
// ":" (a drive, or a data stream on Windows), the other characters Windows forbids in names, control
// characters, empty components, "." and "..", components ending in a dot or a blank (Windows drops
// those, so the file would get another name) and device names (CON, PRN, AUX, NUL, COM1..COM9,
// LPT1..LPT9, with any extension), which Windows opens as devices in every folder. The same rules hold
// on every system, so a game folder stays one that a Windows player can have.
[[nodiscard]] Check check_relative_path(std::string_view path);

// True when the path passes check_relative_path.
bool is_safe_relative_path(const FilePath& path);

constexpr char ascii_lower(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }

// True when the texts differ at most in the letter case of ASCII letters.
bool equals_ignoring_case(std::string_view a, std::string_view b);

// The path with ASCII letters in lower case: Windows file systems treat such names as one file.
std::string fold_case(std::string_view path);

// True for files at the top of a game folder that the launcher writes or replaces on its own (its
// executable, its self-update copy, the manifest it downloads, its settings, its log, the signed
// version it accepted and its record of the hashes of files), in any letter case.
bool is_launcher_owned(std::string_view path);
// "Patch.<version>.sig" in any letter case: the signed statement that a host serves beside Patch.txt.
bool is_statement_name(std::string_view path);

// The launcher keeps the bytes of an archive whose transfer was cut beside it, under the archive's
// name + ".part", and what the host said of that archive's version (its ETag or Last-Modified) in the
// archive's name + ".part.tag", so that the next try asks only for the rest.
std::string partial_download_path(std::string_view archive);
std::string partial_note_path(std::string_view archive);
// True for a file name or path that names such a file (of a ".zip" archive), in any letter case: it
// is the launcher's, in every folder of the game, and never a game file.
bool is_partial_download(std::string_view path);
