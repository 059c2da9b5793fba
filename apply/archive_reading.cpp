#include "apply/archive_reading.h"

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <memory>
#include <string>

#include "platform/file_system.h"

namespace {

// minizip's reads of headers are small: they are served from one block read ahead.
constexpr std::size_t read_ahead = 64 * 1024;

struct ArchiveStream {
  std::FILE* file = nullptr;
  std::string path;
  std::uint64_t position = 0;  // where minizip stands
  std::uint64_t at = 0;        // where the file stands
  std::unique_ptr<unsigned char[]> block{new unsigned char[read_ahead]};
  std::uint64_t block_start = 0;
  std::size_t block_size = 0;
  std::int64_t size = -1;  // asked of the system once: minizip looks for the end more than once
  bool failed = false;

  // Reads from where minizip stands, moving the file there first when it is elsewhere.
  std::size_t read_file(void* to, std::size_t count) {
    if (at != position) {
      if (!platform::seek_file(file, position)) {
        failed = true;
        return 0;
      }
      at = position;
    }
    const std::size_t got = std::fread(to, 1, count, file);
    at += got;
    return got;
  }
};

voidpf ZCALLBACK open_archive(voidpf, const void* name, int mode) {
  if (!name || (mode & ZLIB_FILEFUNC_MODE_READWRITEFILTER) != ZLIB_FILEFUNC_MODE_READ) return nullptr;
  const std::string path(static_cast<const char*>(name));
  std::FILE* file = platform::open_file(path, "rb");
  if (!file) return nullptr;
  std::setvbuf(file, nullptr, _IONBF, 0);  // the stream's block is the only buffer
  auto* s = new ArchiveStream;
  s->file = file;
  s->path = path;
  return s;
}

uLong ZCALLBACK read_archive(voidpf, voidpf stream, void* buffer, uLong size) {
  auto* s = static_cast<ArchiveStream*>(stream);
  auto* out = static_cast<unsigned char*>(buffer);
  std::size_t done = 0;
  while (done < size) {
    if (s->position >= s->block_start && s->position < s->block_start + s->block_size) {
      const std::size_t offset = static_cast<std::size_t>(s->position - s->block_start);
      const std::size_t n = std::min<std::size_t>(size - done, s->block_size - offset);
      std::memcpy(out + done, s->block.get() + offset, n);
      s->position += n;
      done += n;
      continue;
    }
    if (size - done >= read_ahead) {
      const std::size_t got = s->read_file(out + done, size - done);
      s->position += got;
      done += got;
      break;
    }
    // minizip looks for the end records from the end of the file backwards, a kilobyte at a time: a
    // read before the block takes the block that ends where the read ends, so the next steps hit.
    const bool backwards = s->block_size > 0 && s->position < s->block_start;
    const std::uint64_t end = s->position + (size - done);
    const std::uint64_t start = backwards && end > read_ahead ? end - read_ahead
                                : backwards                   ? 0
                                                              : s->position;
    const std::uint64_t wanted = s->position;
    s->position = start;
    s->block_start = start;
    s->block_size = s->read_file(s->block.get(), read_ahead);
    s->position = wanted;
    if (s->block_size == 0 || s->position >= s->block_start + s->block_size) break;
  }
  return static_cast<uLong>(done);
}

uLong ZCALLBACK write_archive(voidpf, voidpf, const void*, uLong) { return 0; }

ZPOS64_T ZCALLBACK tell_archive(voidpf, voidpf stream) {
  return static_cast<ArchiveStream*>(stream)->position;
}

// Moves minizip's position as it asks; size() gives the archive's size, negative when it cannot be told.
template <typename Size>
long move_position(std::uint64_t& position, ZPOS64_T offset, int origin, Size size) {
  switch (origin) {
    case ZLIB_FILEFUNC_SEEK_SET:
      position = offset;
      return 0;
    case ZLIB_FILEFUNC_SEEK_CUR:
      position += offset;
      return 0;
    case ZLIB_FILEFUNC_SEEK_END: {
      const std::int64_t end = size();
      if (end < 0) return -1;
      position = static_cast<std::uint64_t>(end) + offset;
      return 0;
    }
    default:
      return -1;
  }
}

long ZCALLBACK seek_archive(voidpf, voidpf stream, ZPOS64_T offset, int origin) {
  auto* s = static_cast<ArchiveStream*>(stream);
  return move_position(s->position, offset, origin, [s] {
    if (s->size < 0) s->size = platform::file_size(s->path);
    return s->size;
  });
}

int ZCALLBACK close_archive(voidpf, voidpf stream) {
  auto* s = static_cast<ArchiveStream*>(stream);
  const int closed = std::fclose(s->file);
  delete s;
  return closed;
}

int ZCALLBACK archive_error(voidpf, voidpf stream) {
  auto* s = static_cast<ArchiveStream*>(stream);
  return s->failed || std::ferror(s->file) ? 1 : 0;
}

// An archive in memory: minizip's position in it.
struct MemoryStream {
  std::string_view bytes;
  std::uint64_t position = 0;
};

voidpf ZCALLBACK open_memory(voidpf opaque, const void*, int mode) {
  if (!opaque || (mode & ZLIB_FILEFUNC_MODE_READWRITEFILTER) != ZLIB_FILEFUNC_MODE_READ) return nullptr;
  return new MemoryStream{*static_cast<const std::string_view*>(opaque), 0};
}

uLong ZCALLBACK read_memory(voidpf, voidpf stream, void* buffer, uLong size) {
  auto* s = static_cast<MemoryStream*>(stream);
  if (s->position >= s->bytes.size()) return 0;
  const std::size_t n = std::min<std::uint64_t>(size, s->bytes.size() - s->position);
  std::memcpy(buffer, s->bytes.data() + s->position, n);
  s->position += n;
  return static_cast<uLong>(n);
}

ZPOS64_T ZCALLBACK tell_memory(voidpf, voidpf stream) { return static_cast<MemoryStream*>(stream)->position; }

long ZCALLBACK seek_memory(voidpf, voidpf stream, ZPOS64_T offset, int origin) {
  auto* s = static_cast<MemoryStream*>(stream);
  return move_position(s->position, offset, origin,
                       [s] { return static_cast<std::int64_t>(s->bytes.size()); });
}

int ZCALLBACK close_memory(voidpf, voidpf stream) {
  delete static_cast<MemoryStream*>(stream);
  return 0;
}

int ZCALLBACK memory_error(voidpf, voidpf) { return 0; }

}  // namespace

void fill_memory_reading_functions(zlib_filefunc64_def& functions, const std::string_view* bytes) {
  functions = {open_memory, read_memory,  write_archive, tell_memory,
               seek_memory, close_memory, memory_error,  const_cast<std::string_view*>(bytes)};
}

void fill_archive_reading_functions(zlib_filefunc64_def& functions) {
  functions = {open_archive, read_archive,  write_archive, tell_archive,
               seek_archive, close_archive, archive_error, nullptr};
}
