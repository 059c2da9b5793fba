#pragma once
// A large file that changed a little, brought by the chunks it lacks. Beside the archive the host
// keeps an index of the file's chunks (update/chunk_index.h); the launcher cuts its old copy the same
// way, fetches by byte range only the compressed bytes of the chunks it does not hold, and builds the
// new file in a temporary file beside it from both. The file takes its name only once its size and
// hash (and in a signed update its SHA-256), taken from the bytes as they were written, are the row's,
// exactly as an extracted file does. Anything else leaves the old file as it was, and the caller
// fetches the whole archive: the index is the host's word and may lie, which can only cost bytes.
#include <atomic>
#include <cstdint>
#include <functional>
#include <string>

#include "apply/zip_archive.h"
#include "common/result.h"
#include "net/transfers.h"
#include "update/chunking.h"

// The index's name beside an archive: "data/a.pak.zip" has "data/a.pak.zip.chunks".
[[nodiscard]] std::string chunk_index_path(const std::string& archive_path);

struct DeltaJob {
  std::string file;          // the row's file, as the game folder names it
  std::string archive_path;  // the archive below the host's base URL, "/" separators
  std::string host;          // the host's base URL
  // What the file must be. With staged set, the checked file stays in its temporary file, whose
  // path staged receives.
  ZipCheck check;
  CURL* handle = nullptr;
  const std::atomic<bool>* stop = nullptr;
  std::atomic<std::uint64_t>* connections_opened = nullptr;
  ChunkSizes sizes;
  // Told, once the chunks to fetch are known, how many bytes the delta fetches in all (the index's
  // included); then, as each answer lands, how many have come so far.
  std::function<void(std::uint64_t)> planned;
  std::function<void(std::uint64_t)> fetched;
};

struct DeltaOutcome {
  std::uint64_t fetched = 0;       // bytes that came from the host, the index's included
  std::uint64_t archive_size = 0;  // of the whole archive, as the host's ranges said
  std::uint64_t reused = 0;        // bytes of the new file taken from the old one
};

// Why the whole archive is fetched after all; the old file is untouched.
struct DeltaFallback {
  std::string why;  // for the connection log
  std::uint64_t fetched = 0;
  // This computer failed (the temporary file could not be made or written), not the host.
  bool system = false;
  bool stopped = false;  // the run was asked to stop
};

// A row is worth a delta when the host may have an index for it (its file is at least min_size) and
// there is an old copy to take chunks from.
[[nodiscard]] bool delta_worth_trying(const std::string& file, std::uint64_t row_size,
                                      std::uint64_t min_size);

[[nodiscard]] Result<DeltaOutcome, DeltaFallback> bring_by_chunks(const DeltaJob& job);
