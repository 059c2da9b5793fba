#pragma once
// Decides for every manifest row whether the local file matches it, hashing on a pool of threads.
#include <atomic>
#include <cstdint>
#include <functional>
#include <mutex>
#include <vector>

#include "common/display.h"
#include "common/file_path.h"
#include "common/parallel.h"
#include "update/hash_cache.h"
#include "update/manifest.h"

struct ValidationPolicy {
  std::int16_t upd_version = -1;          // patch version of the last complete update (launcher.cfg)
  bool upd_version_wrapped = false;       // launcher.cfg held more than the 16 bits of upd_version
  std::int32_t launcher_ver = 0;          // patch version the manifest names
  bool refresh_requested = false;         // the player asked for a full check
  std::vector<FilePath> important_files;  // hashed even when the versions agree
  // Hashes read before, trusted for files that still show the same facts (never for a refresh or
  // the check before play, which read every file they look at); what is read is recorded in it.
  HashCache* cache = nullptr;
  bool trust_cache = false;
};

// False on the fast path, where only the important files are read.
bool reads_every_row(const ValidationPolicy& policy);

// Sets the row's valid flag. A path that would leave the game folder is never opened and never valid.
void validate_row(PatchEntry& row, const ValidationPolicy& policy);

// Validates every row in parallel, showing progress on the status line, detail line and overall bar.
// Once stop (may be null) is set, the rows not yet begun are left as they are.
void validate_files(std::vector<PatchEntry>& rows, const ValidationPolicy& policy, DisplayChannels& display,
                    std::mutex& progress_lock, const std::atomic<bool>* stop = nullptr);
