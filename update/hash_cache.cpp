/*
 * Keeps file hashes in a text file and hands one back only while the file's facts still equal
 * those stored with it. Loading takes a header line and then one row per file; a row that does not
 * parse is dropped, which only costs a fresh read of that file. Recording marks the cache as
 * changed only when an entry really differs, and saving writes nothing without that mark. The
 * read-ahead class puts its result through the same recording and lookup, so both judge a recent
 * change alike.
 */
#include "update/hash_cache.h"

#include <cinttypes>
#include <cstdio>
#include <cstring>

#include "update/hash.h"

namespace {

constexpr const char* header = "ravenmoor launcher hashes 1\n";
// Changes this close to the moment of hashing are not trusted (coarse file system clocks): two
// seconds in POSIX nanoseconds, longer in Windows' 100 ns ticks, which only costs a read.
constexpr std::int64_t settle_ticks = 2'000'000'000;

}  // namespace

HashCache HashCache::load(const std::string& path) {
  HashCache cache;
  std::FILE* f = platform::open_file(path, "rb");
  if (!f) return cache;
  char line[4096];
  if (!std::fgets(line, sizeof line, f) || std::strcmp(line, header) != 0) {
    std::fclose(f);
    return cache;
  }
  while (std::fgets(line, sizeof line, f)) {
    const std::size_t length = std::strlen(line);
    if (length == 0 || line[length - 1] != '\n') continue;  // cut short or too long
    line[length - 1] = '\0';
    char hash[9];
    Entry e;
    std::uint64_t volume = 0, index = 0;
    int consumed = 0;
    // The path comes last because it may hold spaces: %n gives the offset where it starts and is
    // not counted among the six conversions. A hash of fewer than 8 digits or an empty path drops
    // the row.
    if (std::sscanf(line, "%8[0-9A-F] %" SCNu64 " %" SCNd64 " %" SCNd64 " %" SCNu64 " %" SCNu64 " %n", hash,
                    &e.facts.size, &e.facts.modification, &e.facts.change, &volume, &index, &consumed) != 6 ||
        consumed == 0 || std::strlen(hash) != 8 || line[consumed] == '\0')
      continue;
    e.hash = hash;
    e.facts.identity = {volume, index};
    cache.entries_[line + consumed] = std::move(e);
  }
  std::fclose(f);
  return cache;
}

std::optional<std::string> HashCache::lookup(const std::string& path,
                                             const platform::FileFacts& facts) const {
  const auto found = entries_.find(path);
  if (found == entries_.end() || !(found->second.facts == facts)) return std::nullopt;
  return found->second.hash;
}

void HashCache::record(const std::string& path, const Entry& entry, std::int64_t now) {
  const std::int64_t latest =
      entry.facts.change > entry.facts.modification ? entry.facts.change : entry.facts.modification;
  // With now at 10'000'000'000, a change at 8'500'000'000 is later than 8'000'000'000, so any
  // older entry is dropped too.
  if (latest > now - settle_ticks) return forget(path);
  record_written(path, entry);
}

void HashCache::record_written(const std::string& path, const Entry& entry) {
  if (entry.hash.size() != 8) return forget(path);
  // A path not seen before gets an entry with an empty hash here, which cannot equal the
  // 8-character one, so it is always stored and marked as a change.
  Entry& kept = entries_[path];
  if (kept.facts == entry.facts && kept.hash == entry.hash) return;
  kept = entry;
  changed_ = true;
}

bool HashCache::save(const std::string& path) const {
  if (!changed_) return true;
  std::string text = header;
  char fields[160];
  for (const auto& [name, e] : entries_) {
    // The longest row start is 8 digits, five numbers of up to 20 characters and 6 spaces, 114 in
    // all, so it fits.
    std::snprintf(fields, sizeof fields, "%s %" PRIu64 " %" PRId64 " %" PRId64 " %" PRIu64 " %" PRIu64 " ",
                  e.hash.c_str(), e.facts.size, e.facts.modification, e.facts.change, e.facts.identity.volume,
                  e.facts.identity.index);
    text += fields;
    text += name;
    text += '\n';
  }
  std::size_t cut = path.find_last_of("\\/");
  std::string temporary;
  std::FILE* f = platform::create_unique_file(
      cut == std::string::npos ? std::string() : path.substr(0, cut + 1), temporary);
  if (!f) return false;
  const bool written = std::fwrite(text.data(), 1, text.size(), f) == text.size();
  // The close comes first, even after a failed write, since buffered bytes may fail only then; the
  // old file is replaced only once both succeeded.
  if (std::fclose(f) != 0 || !written || !platform::replace_file(temporary, path)) {
    platform::remove_file(temporary);
    return false;
  }
  return true;
}

void HashAhead::read(const std::string& path, std::int64_t now) {
  // Taken before the hashing, so that a change during the read shows as a difference afterwards.
  const auto before = platform::file_facts(path);
  if (!before) return;
  std::string hash = hash_file(path);
  // A file that changed while it was read is not recorded.
  if (!hash.empty() && platform::file_facts(path) == before)
    record_.record(path, HashCache::Entry{*before, std::move(hash)}, now);
}

std::string HashAhead::hash(const std::string& path) const {
  if (const auto facts = platform::file_facts(path))
    if (auto kept = record_.lookup(path, *facts)) return std::move(*kept);
  return hash_file(path);
}
