#pragma once
// Patch.txt: the list of game files an update host provides, with their hashes and sizes, the patch
// version and the hash of the latest launcher.
#include <cstdint>
#include <string>
#include <vector>

#include "common/file_path.h"

class CStrTok_2;

inline constexpr const char* manifest_file_name = "Patch.txt";
inline constexpr const char* launcher_update_file = "ravenmoor.launcher_2.exe";

struct PatchEntry {
  std::string expected_hash;
  std::uint32_t size = 0;
  bool valid = false;
  FilePath path;
};

// Takes the next three tokens as path, hash and size (a missing token is empty text).
PatchEntry parse_row(CStrTok_2& fields);

struct PatchManifest {
  std::string launcher_hash;
  std::uint32_t launcher_size = 0;  // size field of the launcher row; 0 when it gives none
  std::vector<PatchEntry> rows;
  std::int32_t launcher_ver = 0;

  // Reads the local manifest (Patch.txt of the current folder unless told otherwise) into the fields
  // and logs what it found. True when at least one file row was read.
  bool parse_manifest(const std::string& file = manifest_file_name);
};
