#pragma once
// The manifest of the previous start, read while the window's start-up timer runs. A start that finds
// nothing changed downloads the same bytes again: its rows are then taken from here instead of being
// read a second time, which for a large manifest is most of the work after the download.
#include <condition_variable>
#include <cstdint>
#include <cstdio>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "update/manifest.h"

class PreparedManifest {
 public:
  // Opens the file at path; a thread of its own reads it, removes the name and parses the bytes.
  // nullptr, and nothing removed, when the file cannot be opened.
  static std::unique_ptr<PreparedManifest> start(const std::string& path, std::uint64_t max_bytes);
  ~PreparedManifest();
  PreparedManifest(const PreparedManifest&) = delete;
  PreparedManifest& operator=(const PreparedManifest&) = delete;

  // Returns once the file is read, closed and its name removed (the bytes may still be being parsed).
  void wait_until_removed();

  // When the file at path holds exactly the bytes read, and manifest is as a run leaves it before it
  // reads a manifest (no rows, version 0), gives manifest what manifest.parse_manifest(path) would,
  // logs the same lines and returns true. Otherwise changes nothing and returns false: the caller reads
  // the file itself. Works once; the rows are moved out.
  bool adopt(const std::string& path, PatchManifest& manifest);

 private:
  PreparedManifest() = default;
  void read_remove_and_parse(std::FILE* file, const std::string& path, std::uint64_t max_bytes);

  std::string bytes_;
  PatchManifest parsed_;
  std::vector<std::string> held_log_;
  bool parsed_ok_ = false;
  bool used_ = false;
  std::mutex removed_lock_;
  std::condition_variable removed_signal_;
  bool removed_ = false;
  std::thread thread_;
};
