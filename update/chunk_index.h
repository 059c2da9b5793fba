#pragma once
// The chunk index that lies beside a large file's archive on the host: for every chunk of the file,
// where its bytes lie in the file, where its compressed bytes lie in the archive, and their hash. A
// launcher that holds an older copy of the file fetches only the chunks it lacks, by byte range.
//
// The index is text, one record a line, each line ended by "\n" (a "\r\n" line end is read the same,
// for hosts or tools that rewrite line ends):
//
//   ravenmoor-chunks 1
//   <file size> <chunk count>
//   <offset> <length> <compressed offset> <compressed length> <hash>    (one line per chunk)
//
// Numbers are decimal; the hash is 32 hexadecimal digits (chunk_hash). The chunks tile the file in
// order and their compressed bytes follow one another in the archive. The index comes from the host
// and is not trusted: a lying index may cost a download, never a wrong file, since every chunk and the
// whole file are checked after they arrive.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "common/result.h"
#include "update/chunking.h"

struct ChunkEntry {
  std::uint64_t offset = 0;  // in the uncompressed file
  std::uint64_t length = 0;
  std::uint64_t packed_offset = 0;  // in the archive
  std::uint64_t packed_length = 0;
  ChunkHash hash{};
  bool operator==(const ChunkEntry&) const = default;
};

struct ChunkIndex {
  std::uint64_t size = 0;  // of the uncompressed file
  std::vector<ChunkEntry> chunks;
  bool operator==(const ChunkIndex&) const = default;
};

inline constexpr std::string_view chunk_index_first_line = "ravenmoor-chunks 1";
// An index read into memory is at most this large; a 2 GiB file in chunks of the smallest sensible
// size needs a tenth of it.
inline constexpr std::size_t max_chunk_index_bytes = 4u << 20;
// No chunk of an index is longer: a launcher holds one chunk's compressed bytes at a time.
inline constexpr std::uint64_t max_indexed_chunk_length = 64u << 20;

[[nodiscard]] std::string chunk_hash_text(const ChunkHash& hash);

// The index as text, in the form parse_chunk_index reads.
[[nodiscard]] std::string format_chunk_index(const ChunkIndex& index);

// Reads an index, or says why it cannot be used (with the line it concerns).
[[nodiscard]] Result<ChunkIndex, std::string> parse_chunk_index(std::string_view text);

// The compressed bytes of every chunk must lie within [begin, end), the archive's bytes of the
// member's compressed data; only the caller knows where those are.
[[nodiscard]] Check check_packed_ranges(const ChunkIndex& index, std::uint64_t begin, std::uint64_t end);
