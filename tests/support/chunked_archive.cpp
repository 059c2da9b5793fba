#include "support/chunked_archive.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <cstring>

#include "publish/chunked_deflate.h"
#include "support/temp_folder.h"
#include "support/zip_writer.h"

ChunkedArchive chunked_archive(const std::string& data, const ChunkSizes& sizes, const std::string& member,
                               const std::filesystem::path& scratch) {
  std::size_t read = 0;
  std::string stream;
  const auto made = publish::deflate_in_chunks(
      [&](std::uint8_t* into, std::size_t size) -> Result<std::size_t, publish::Error> {
        const std::size_t n = std::min(size, data.size() - read);
        std::memcpy(into, data.data() + read, n);
        read += n;
        return n;
      },
      [&](std::span<const std::uint8_t> bytes) {
        stream.append(reinterpret_cast<const char*>(bytes.data()), bytes.size());
        return true;
      },
      {.sizes = sizes, .threads = 2});
  if (!made.ok()) {
    ADD_FAILURE() << "the chunk writer failed: " << made.error().words;
    return {};
  }
  ZipMember zipped;
  zipped.name = member;
  zipped.data = std::move(stream);
  zipped.raw = ZipDeclared{made->crc32, data.size()};
  EXPECT_TRUE(write_zip(scratch.string(), {zipped}));
  ChunkedArchive out{read_bytes(scratch), made->index};
  std::filesystem::remove(scratch);
  // The member's data follows its local header: 30 bytes, then its name and extra field.
  auto u16 = [&](std::size_t at) {
    return static_cast<std::uint64_t>(std::uint8_t(out.archive.at(at)) | std::uint8_t(out.archive.at(at + 1))
                                                                             << 8);
  };
  publish::place_in_archive(out.index, 30 + u16(26) + u16(28));
  return out;
}
