#pragma once
// The manifest of the previous start, read while the window's start-up timer runs. A start that finds
// nothing changed downloads the same bytes again: its rows are then taken from here instead of being
// read a second time, which for a large manifest is most of the work after the download.
#include <cstdint>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "update/manifest.h"

class PreparedManifest {
 public:
  // Starts reading bytes, a whole manifest file, on a thread of its own.
  explicit PreparedManifest(std::string bytes);
  ~PreparedManifest();
  PreparedManifest(const PreparedManifest&) = delete;
  PreparedManifest& operator=(const PreparedManifest&) = delete;

  // When the file at path holds exactly the bytes given, and manifest is as a run leaves it before it
  // reads a manifest (no rows, version 0), gives manifest what manifest.parse_manifest(path) would,
  // logs the same lines and returns true. Otherwise changes nothing and returns false: the caller reads
  // the file itself. Works once; the rows are moved out.
  bool adopt(const std::string& path, PatchManifest& manifest);

 private:
  std::string bytes_;
  PatchManifest parsed_;
  std::vector<std::string> held_log_;
  bool parsed_ok_ = false;
  bool used_ = false;
  std::thread thread_;
};

// The whole file at path, for a PreparedManifest; nullopt when it cannot be read or holds more than
// max_bytes.
std::optional<std::string> read_previous_manifest(const std::string& path, std::uint64_t max_bytes);
