#pragma once
// The launcher's record of the hashes it has read, kept beside the game's files: a row whose file
// still shows the facts it had when it was hashed (size, times, identity) has that hash without being
// read again. Anything in doubt is read. An older launcher knows nothing of the file and leaves it be.
#include <cstdint>
#include <optional>
#include <string>
#include <unordered_map>

#include "common/file_names.h"
#include "platform/file_system.h"

inline constexpr const char* hash_cache_file_name = hash_cache_file;

class HashCache {
 public:
  struct Entry {
    platform::FileFacts facts;
    std::string hash;
  };

  // Reads path; a missing or damaged file gives an empty cache (damaged lines are dropped alone).
  static HashCache load(const std::string& path);
  // The recorded hash when the file at path still shows the facts it had when it was hashed.
  std::optional<std::string> lookup(const std::string& path, const platform::FileFacts& facts) const;
  // Keeps what was read, unless the file changed so recently that another change within the
  // same clock tick could go unseen: such a file is read again next time.
  void record(const std::string& path, const Entry& entry, std::int64_t now);
  // Keeps the hash of a file the launcher has just written and put in place itself, taken from the
  // bytes as they were written, with the facts read once the file took its name. Its last change is
  // that rename, so the age rule of record would refuse it every time; the change it guards against,
  // another writer's within the same clock tick, would have to fall between the launcher's own
  // rename and that read.
  void record_written(const std::string& path, const Entry& entry);
  void forget(const std::string& path) { changed_ = entries_.erase(path) != 0 || changed_; }
  // Writes the cache to a new file and puts it in place of path, when anything was recorded or
  // forgotten since it was loaded; false when that failed.
  bool save(const std::string& path) const;
  std::size_t size() const { return entries_.size(); }

 private:
  std::unordered_map<std::string, Entry> entries_;
  bool changed_ = false;
};

// One file's hash read before it is needed, kept with the facts the file showed then.
class HashAhead {
 public:
  // Reads the file's hash; now is the file clock's reading (platform::file_clock_now()) by which a
  // change too recent to be told apart from a later one is judged, as the hash record does.
  void read(const std::string& path, std::int64_t now);
  // The file's hash as hash_file gives it: the one read ahead while the file still shows the facts it
  // had then, otherwise read now.
  std::string hash(const std::string& path) const;

 private:
  HashCache record_;
};
