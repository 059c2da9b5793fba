#pragma once
// A large file's archive as a host serves it: one member deflated chunk by chunk by the publishing
// tool's own chunk writer, and the index of its chunks with their offsets in the archive.
#include <filesystem>
#include <string>

#include "update/chunk_index.h"
#include "update/chunking.h"

struct ChunkedArchive {
  std::string archive;
  ChunkIndex index;
};

// The archive of data under the member name member; scratch is a file name free for writing it.
// A test failure is reported when it cannot be made.
ChunkedArchive chunked_archive(const std::string& data, const ChunkSizes& sizes, const std::string& member,
                               const std::filesystem::path& scratch);
