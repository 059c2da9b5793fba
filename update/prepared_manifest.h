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
  // Opens the file at path and reads and parses it on a thread of its own. nullptr when there is no
  // such file. Windows keeps a removed name for as long as a handle to it is open: the name is to be
  // removed only after wait_until_closed.
  static std::unique_ptr<PreparedManifest> start(const std::string& path, std::uint64_t max_bytes);
  ~PreparedManifest();
  PreparedManifest(const PreparedManifest&) = delete;
  PreparedManifest& operator=(const PreparedManifest&) = delete;

  // Returns once the file is read and closed (its bytes may still be being parsed).
  void wait_until_closed();

  // When the file at path holds exactly the bytes read, and manifest is as a run leaves it before it
  // reads a manifest (no rows, version 0), gives manifest what manifest.parse_manifest(path) would,
  // logs the same lines and returns true. Otherwise changes nothing and returns false: the caller reads
  // the file itself. Works once; the rows are moved out.
  bool adopt(const std::string& path, PatchManifest& manifest);

 private:
  PreparedManifest() = default;
  void read_and_parse(std::FILE* file, std::uint64_t max_bytes);

  std::string bytes_;
  PatchManifest parsed_;
  std::vector<std::string> held_log_;
  bool parsed_ok_ = false;
  bool used_ = false;
  std::mutex closed_lock_;
  std::condition_variable closed_signal_;
  bool closed_ = false;
  std::thread thread_;
};
