#pragma once
// Patch.txt: the list of game files an update host provides, with their hashes and sizes, the patch
// version and the hash of the latest launcher.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "common/file_names.h"
#include "common/file_path.h"

class CStrTok_2;

// The most file rows a manifest may list; one with more is refused. A game folder has some thousands of
// files, so no real manifest comes near it, yet it holds the row list of a broken or hostile file (up to
// 64 MiB, and a row can be as short as 3 bytes) to some 85 MB instead of almost 2 GB.
inline constexpr std::size_t max_manifest_rows = 1048576;

struct PatchEntry {
  std::string expected_hash;
  std::uint32_t size = 0;
  bool valid = false;
  FilePath path;
};

// Indexes, in order, of the rows whose path differs from the path of some earlier row only in the
// letter case of ASCII letters. A Windows file system stores such paths as one file, so the rows would
// fight over it. A row that only repeats earlier paths byte for byte (a plain duplicate, which the
// manifest keeps) is not reported.
std::vector<std::size_t> case_only_duplicates(const std::vector<PatchEntry>& rows);

// Takes the next three tokens as path, hash and size (a missing token is empty text).
PatchEntry parse_row(CStrTok_2& fields);

struct PatchManifest {
  std::string launcher_hash;
  std::uint32_t launcher_size = 0;  // size field of the launcher row; 0 when it gives none
  std::vector<PatchEntry> rows;
  std::int32_t launcher_ver = 0;

  // Reads the local manifest (Patch.txt of the current folder unless told otherwise) into the fields
  // and logs what it found. True when at least one file row was read.
  [[nodiscard]] bool parse_manifest(const std::string& file = manifest_file_name);
  // The same for the bytes of a manifest held in memory (LF or CR LF lines). Given held_log, the lines
  // are added to it instead of the log, for a caller that logs them when they are due.
  [[nodiscard]] bool parse_manifest_text(std::string_view bytes,
                                         std::vector<std::string>* held_log = nullptr);
  // The same for bytes in a string: read where they are, unless CR LF line ends need folding in a copy.
  [[nodiscard]] bool parse_manifest_string(const std::string& bytes,
                                           std::vector<std::string>* held_log = nullptr);

 private:
  bool read_rows(const std::string& text, unsigned long long bytes,
                 std::vector<std::string>* held_log = nullptr);
};

// The bytes of a Patch.txt that says what manifest says, as the publishing tool writes it:
// "launcher.ver*N", then the launcher's row when the manifest names a launcher hash, then the file
// rows in their order, each "path*HASH*SIZE" with "/" separators; every line ends with LF. Reading
// them back gives the same manifest.
std::string format_manifest(const PatchManifest& manifest);
