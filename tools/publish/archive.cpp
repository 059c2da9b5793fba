#include "publish/archive.h"

#include <fcntl.h>
#include <libdeflate.h>
#include <minizip/unzip.h>
#include <minizip/zip.h>
#include <sys/stat.h>
#include <unistd.h>
#include <zlib.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <fstream>
#include <memory>
#include <optional>

#include "publish/chunked_deflate.h"
#include "publish/output_files.h"
#include "update/chunk_inflate.h"
#include "update/hash.h"
#include "update/sha256.h"

namespace publish {

namespace {

// Large files are read, hashed and compressed in blocks of this size.
constexpr std::size_t block_size = 1 << 20;
// Buffers up to this size stay with a worker for its next file.
constexpr std::size_t reuse_limit = 64 << 20;

// FILE_ATTRIBUTE_ARCHIVE, what a freshly written file carries on Windows. The read-only bit of the
// operator's copy is deliberately not passed on: it would stop the next update of the player's file.
constexpr uLong member_attributes = 0x20;

class FileHandle {
 public:
  explicit FileHandle(int fd) : fd_(fd) {}
  ~FileHandle() {
    if (fd_ >= 0) ::close(fd_);
  }
  FileHandle(const FileHandle&) = delete;
  FileHandle& operator=(const FileHandle&) = delete;
  int get() const { return fd_; }

 private:
  int fd_;
};

constexpr const char* out_of_memory_words = "out of memory";

Failure<Error> cannot_read(int error_number) {
  return failed("cannot read it: " + system_error_text(error_number));
}

// Reads until want bytes arrived or the file ended: how many did.
Result<std::size_t, Error> read_full(int fd, unsigned char* into, std::size_t want) {
  std::size_t got = 0;
  while (got < want) {
    const ssize_t n = ::read(fd, into + got, want - got);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return cannot_read(errno);
    if (n == 0) break;
    got += static_cast<std::size_t>(n);
  }
  return got;
}

// MS-DOS date and time in local time, the form the launcher converts back; clamped to the years
// that form can hold (1980 to 2107).
uLong dos_date_time(std::time_t t) {
  std::tm tm{};
  if (!::localtime_r(&t, &tm) || tm.tm_year < 80) return (1u << 21) | (1u << 16);
  if (tm.tm_year > 80 + 127) return (127u << 25) | (12u << 21) | (31u << 16) | (23u << 11) | (59u << 5) | 29u;
  return (static_cast<uLong>(tm.tm_year - 80) << 25) | (static_cast<uLong>(tm.tm_mon + 1) << 21) |
         (static_cast<uLong>(tm.tm_mday) << 16) | (static_cast<uLong>(tm.tm_hour) << 11) |
         (static_cast<uLong>(tm.tm_min) << 5) | static_cast<uLong>(tm.tm_sec / 2);
}

// A zip file with a single member whose bytes are handed over already compressed (or stored).
class SingleMemberZip {
 public:
  explicit SingleMemberZip(const fs::path& path) : zip_(zipOpen64(path.c_str(), APPEND_STATUS_CREATE)) {}
  ~SingleMemberZip() {
    if (zip_) zipClose(zip_, nullptr);
  }
  SingleMemberZip(const SingleMemberZip&) = delete;
  SingleMemberZip& operator=(const SingleMemberZip&) = delete;

  bool begin(const std::string& name, std::time_t modification_time, bool stored, int level) {
    if (!zip_) return false;
    zip_fileinfo info{};
    info.dosDate = dos_date_time(modification_time);
    info.external_fa = member_attributes;
    // The extended timestamp ("UT", flag 1: modification time only) keeps the exact time in UTC,
    // which the launcher prefers to the local MS-DOS time. Times it cannot hold are left out.
    unsigned char extra[9] = {'U', 'T', 5, 0, 1, 0, 0, 0, 0};
    uInt extra_size = 0;
    if (modification_time >= 0 && modification_time <= 0x7FFFFFFF) {
      const auto v = static_cast<std::uint32_t>(modification_time);
      for (int i = 0; i < 4; ++i) extra[5 + i] = static_cast<unsigned char>(v >> (8 * i));
      extra_size = sizeof extra;
    }
    return zipOpenNewFileInZip2(zip_, name.c_str(), &info, extra, extra_size, extra, extra_size, nullptr,
                                stored ? 0 : Z_DEFLATED, stored ? 0 : std::min(level, 9), 1) == ZIP_OK;
  }

  bool write(const unsigned char* data, std::size_t size) {
    while (size > 0) {
      const auto n = static_cast<unsigned>(std::min<std::size_t>(size, 16u << 20));
      if (zipWriteInFileInZip(zip_, data, n) != ZIP_OK) return false;
      data += n;
      size -= n;
    }
    return true;
  }

  bool finish(std::uint32_t uncompressed_size, std::uint32_t crc32) {
    const bool member_ok = zipCloseFileInZipRaw(zip_, uncompressed_size, crc32) == ZIP_OK;
    const bool closed = zipClose(zip_, nullptr) == ZIP_OK;
    zip_ = nullptr;
    return member_ok && closed;
  }

 private:
  zipFile zip_;
};

Failure<Error> cannot_write_archive() {
  return failed("cannot write the archive: " + system_error_text(errno));
}

std::uint64_t size_of(const fs::path& file) {
  std::error_code ec;
  const auto n = fs::file_size(file, ec);
  return ec ? 0 : n;
}

// Reads the file from its start a block at a time, digesting every block into digest and handing it
// to each_block(data, n, first, last); false where each_block returns false.
template <typename EachBlock>
Result<bool, Error> read_pass(int fd, std::vector<unsigned char>& block, const PackSettings& settings,
                              std::time_t modification_time, FileDigest& digest, EachBlock each_block) {
  if (::lseek(fd, 0, SEEK_SET) != 0) return cannot_read(errno);
  Murmur3Stream hash(0);
  std::optional<Sha256Stream> sha256;
  if (settings.sha256) sha256.emplace();
  std::uint32_t crc = 0;
  std::uint64_t total = 0;
  bool first = true;
  for (;;) {
    if (settings.cancel && settings.cancel->load()) return interruption();
    const Result<std::size_t, Error> got = read_full(fd, block.data(), block_size);
    if (!got) return failure(got.error());
    const std::size_t n = *got;
    total += n;
    if (total > max_file_size) return failed("grew to 2 GiB or more while it was being read");
    hash.update(block.data(), n);
    if (sha256) sha256->update(block.data(), n);
    crc = static_cast<std::uint32_t>(libdeflate_crc32(crc, block.data(), n));
    const bool last = n < block_size;
    if (!each_block(block.data(), n, first, last)) return false;
    first = false;
    if (last) break;
  }
  digest.hash = hash_text(hash.finish());
  if (sha256) digest.sha256 = sha256->finish();
  digest.crc32 = crc;
  digest.size = static_cast<std::uint32_t>(total);
  digest.modification_time = modification_time;
  return true;
}

// zlib's raw deflate stream for one member, ended with the object.
class Deflater {
 public:
  explicit Deflater(int level) {
    ready_ =
        deflateInit2(&z_, std::clamp(level, 1, 9), Z_DEFLATED, -MAX_WBITS, 8, Z_DEFAULT_STRATEGY) == Z_OK;
  }
  ~Deflater() {
    if (ready_) deflateEnd(&z_);
  }
  Deflater(const Deflater&) = delete;
  Deflater& operator=(const Deflater&) = delete;
  bool ready() const { return ready_; }

  // Deflates n bytes of data into the member of zip, through the buffer packed.
  bool into_zip(const unsigned char* data, std::size_t n, int flush, std::vector<unsigned char>& packed,
                SingleMemberZip& zip) {
    z_.next_in = const_cast<unsigned char*>(data);
    z_.avail_in = static_cast<uInt>(n);
    do {
      z_.next_out = packed.data();
      z_.avail_out = static_cast<uInt>(packed.size());
      deflate(&z_, flush);
      const std::size_t produced = packed.size() - z_.avail_out;
      if (!zip.write(packed.data(), produced)) return false;
    } while (z_.avail_out == 0 || z_.avail_in > 0);
    return true;
  }

 private:
  z_stream z_{};
  bool ready_ = false;
};

}  // namespace

void MemoryBudget::acquire(std::uint64_t bytes) {
  std::unique_lock lock(mutex_);
  freed_.wait(lock, [&] { return in_use_ == 0 || in_use_ + bytes <= limit_; });
  in_use_ += bytes;
}

void MemoryBudget::release(std::uint64_t bytes) {
  {
    std::lock_guard lock(mutex_);
    in_use_ -= bytes;
  }
  freed_.notify_all();
}

bool archive_holds(const fs::path& archive, const std::string& member, const FileDigest& digest) {
  std::error_code ec;
  if (!fs::is_regular_file(fs::symlink_status(archive, ec))) return false;
  unzFile zip = unzOpen64(archive.c_str());
  if (!zip) return false;
  bool holds = false;
  unz_global_info64 global{};
  unz_file_info64 info{};
  char name[512];
  if (unzGetGlobalInfo64(zip, &global) == UNZ_OK && global.number_entry == 1 &&
      unzGoToFirstFile(zip) == UNZ_OK &&
      unzGetCurrentFileInfo64(zip, &info, name, sizeof name, nullptr, 0, nullptr, 0) == UNZ_OK) {
    holds = member == name && info.crc == digest.crc32 && info.uncompressed_size == digest.size &&
            (info.compression_method == 0 || info.compression_method == Z_DEFLATED) && (info.flag & 1) == 0;
  }
  unzClose(zip);
  return holds;
}

Packer::Packer(const PackSettings& settings, MemoryBudget& budget)
    : settings_(settings),
      budget_(budget),
      compressor_(libdeflate_alloc_compressor(std::clamp(settings.level, 1, 12))),
      probe_(libdeflate_alloc_compressor(1)) {}

Packer::~Packer() {
  libdeflate_free_compressor(compressor_);
  libdeflate_free_compressor(probe_);
}

unsigned char* Packer::buffer(std::unique_ptr<unsigned char[]>& owner, std::size_t& capacity,
                              std::size_t size) {
  if (capacity < size) {
    owner.reset();
    // Not zero-filled: pages the data never reaches are never touched.
    owner.reset(new (std::nothrow) unsigned char[size]);
    capacity = owner ? size : 0;
  }
  return owner.get();
}

void Packer::drop_large_buffers() {
  if (input_capacity_ > reuse_limit) input_.reset(), input_capacity_ = 0;
  if (output_capacity_ > reuse_limit) output_.reset(), output_capacity_ = 0;
}

Result<Packed, Error> Packer::pack(const fs::path& source, const std::string& member, const TempFile& temp,
                                   const Keep& keep, bool may_chunk) {
  if (!compressor_ || !probe_) return failed(out_of_memory_words);
  FileHandle file(::open(source.c_str(), O_RDONLY | O_CLOEXEC));
  struct stat st {};
  if (file.get() < 0 || ::fstat(file.get(), &st) != 0) return cannot_read(errno);
  if (!S_ISREG(st.st_mode)) return failed(not_regular_words);
  const auto size = static_cast<std::uint64_t>(st.st_size);
  if (size > max_file_size) return failed(too_large_words);
  if (may_chunk && size >= settings_.chunked_from)
    return pack_chunked(file.get(), st.st_mtime, member, temp, keep);
  if (size <= settings_.whole_file_limit)
    return pack_whole(file.get(), size, st.st_mtime, member, temp, keep);
  return pack_streaming(file.get(), st.st_mtime, member, temp, keep);
}

bool Packer::looks_incompressible(const unsigned char* data, std::size_t size) {
  // A few spread pieces at the fastest level tell random or already-compressed data for a fraction
  // of the cost of deflating it all only to store it.
  constexpr std::size_t piece = 32 << 10;
  constexpr std::size_t pieces = 8;
  if (size < 2 * piece) return false;
  const std::size_t count = std::min(pieces, size / piece);
  const std::size_t stride = (size - piece) / (count - 1);
  unsigned char packed[piece];
  for (std::size_t i = 0; i < count; ++i) {
    // Output room for 97 % of the input: a piece that does not fit saves too little to count.
    if (libdeflate_deflate_compress(probe_, data + i * stride, piece, packed, piece - piece / 32) != 0)
      return false;
  }
  return true;
}

Result<Packed, Error> Packer::pack_whole(int fd, std::uint64_t size, std::time_t modification_time,
                                         const std::string& member, const TempFile& temp, const Keep& keep) {
  Packed out;
  budget_.acquire(2 * size);
  struct Release {
    Packer& packer;
    std::uint64_t bytes;
    ~Release() {
      packer.drop_large_buffers();
      packer.budget_.release(bytes);
    }
  } release{*this, 2 * size};

  // One byte more than the size: a file that grew since it was looked at is noticed, not cut.
  unsigned char* const data = buffer(input_, input_capacity_, static_cast<std::size_t>(size) + 1);
  if (!data) return failed(out_of_memory_words);
  const Result<std::size_t, Error> got = read_full(fd, data, size + 1);
  if (!got) return failure(got.error());
  if (*got > size) return failed("grew while it was being read; publish again once it is complete");
  const std::size_t length = *got;
  out.digest.size = static_cast<std::uint32_t>(length);
  out.digest.hash = hash_text(murmur3_x86_32(data, length, 0));
  if (settings_.sha256) out.digest.sha256 = sha256_text({reinterpret_cast<const char*>(data), length});
  out.digest.crc32 = static_cast<std::uint32_t>(libdeflate_crc32(0, data, length));
  out.digest.modification_time = modification_time;
  if (keep(out.digest)) {
    out.kept = true;
    return out;
  }
  if (settings_.cancel && settings_.cancel->load()) return interruption();

  unsigned char* packed = nullptr;
  std::size_t packed_length = 0;
  if (length > 0 && !looks_incompressible(data, length)) {
    // Deflate only when it saves at least 1 %; otherwise libdeflate runs out of room and the file
    // is stored, which is smaller and faster to unpack.
    const std::size_t room = length - length / 100 - 1;
    packed = buffer(output_, output_capacity_, room + 1);
    if (packed) packed_length = libdeflate_deflate_compress(compressor_, data, length, packed, room);
  }
  out.stored = packed_length == 0;

  const Result<fs::path, Error> file = temp();
  if (!file) return failure(file.error());
  SingleMemberZip zip(*file);
  const bool ok = zip.begin(member, modification_time, out.stored, settings_.level) &&
                  (out.stored ? zip.write(data, length) : zip.write(packed, packed_length)) &&
                  zip.finish(out.digest.size, out.digest.crc32);
  if (!ok) return cannot_write_archive();
  out.packed_size = size_of(*file);
  return out;
}

Result<void, Error> Packer::digest_for_keep(int fd, std::time_t modification_time, const Keep& keep,
                                            Packed& out) {
  block_.resize(block_size);
  if (const auto read = read_pass(fd, block_, settings_, modification_time, out.digest,
                                  [](const unsigned char*, std::size_t, bool, bool) { return true; });
      !read)
    return failure(read.error());
  out.kept = keep(out.digest);
  return {};
}

Result<Packed, Error> Packer::pack_streaming(int fd, std::time_t modification_time, const std::string& member,
                                             const TempFile& temp, const Keep& keep) {
  Packed out;
  if (auto digested = digest_for_keep(fd, modification_time, keep, out); !digested)
    return failure(digested.error());
  if (out.kept) return out;

  // Second pass: the file is read again while it is compressed, and the digest of this pass is the
  // one returned, so the manifest always describes the bytes inside the archive.
  Deflater deflater(settings_.level);
  if (!deflater.ready()) return failed(out_of_memory_words);
  packed_block_.resize(block_size + 4096);
  const Result<fs::path, Error> file = temp();
  if (!file) return failure(file.error());
  SingleMemberZip zip(*file);
  FileDigest written;
  const Result<bool, Error> read = read_pass(
      fd, block_, settings_, modification_time, written,
      [&](const unsigned char* data, std::size_t n, bool first, bool last) {
        if (first) {
          out.stored = looks_incompressible(data, n);
          if (!zip.begin(member, modification_time, out.stored, settings_.level)) return false;
        }
        return out.stored ? zip.write(data, n)
                          : deflater.into_zip(data, n, last ? Z_FINISH : Z_NO_FLUSH, packed_block_, zip);
      });
  if (!read) return failure(read.error());
  if (!*read || !zip.finish(written.size, written.crc32)) return cannot_write_archive();
  out.digest = written;
  out.packed_size = size_of(*file);
  return out;
}

Result<Packed, Error> Packer::pack_chunked(int fd, std::time_t modification_time, const std::string& member,
                                           const TempFile& temp, const Keep& keep) {
  Packed out;
  if (auto digested = digest_for_keep(fd, modification_time, keep, out); !digested)
    return failure(digested.error());
  if (out.kept) return out;

  // Second pass, as for a streamed file: the digest returned is that of the bytes the archive holds.
  ChunkedDeflateSettings chunked;
  chunked.level = settings_.level;
  chunked.sizes = settings_.chunk_sizes;
  chunked.cancel = settings_.cancel;
  const std::uint64_t held = 2 * static_cast<std::uint64_t>(chunked.window);
  budget_.acquire(held);
  struct Release {
    MemoryBudget& budget;
    std::uint64_t bytes;
    ~Release() { budget.release(bytes); }
  } release{budget_, held};

  if (::lseek(fd, 0, SEEK_SET) != 0) return cannot_read(errno);
  const Result<fs::path, Error> file = temp();
  if (!file) return failure(file.error());
  SingleMemberZip zip(*file);
  if (!zip.begin(member, modification_time, false, settings_.level)) return cannot_write_archive();
  Murmur3Stream hash(0);
  std::optional<Sha256Stream> sha256;
  if (settings_.sha256) sha256.emplace();
  std::uint64_t total = 0;
  const ReadSource read = [&](std::uint8_t* data, std::size_t size) -> Result<std::size_t, Error> {
    const Result<std::size_t, Error> got = read_full(fd, data, size);
    if (!got) return failure(got.error());
    total += *got;
    if (total > max_file_size) return failed("grew to 2 GiB or more while it was being read");
    hash.update(data, *got);
    if (sha256) sha256->update(data, *got);
    return *got;
  };
  const WriteStream write = [&](std::span<const std::uint8_t> bytes) {
    return zip.write(bytes.data(), bytes.size());
  };
  Result<ChunkedDeflate, Error> made = deflate_in_chunks(read, write, chunked);
  if (!made) return failure(made.error());
  if (!zip.finish(static_cast<std::uint32_t>(total), made->crc32)) return cannot_write_archive();
  out.digest.size = static_cast<std::uint32_t>(total);
  out.digest.hash = hash_text(hash.finish());
  if (sha256) out.digest.sha256 = sha256->finish();
  out.digest.crc32 = made->crc32;
  out.digest.modification_time = modification_time;
  out.packed_size = size_of(*file);

  // The index points at the member's data as the archive written holds it.
  const Result<MemberData, std::string> data = member_data(*file);
  if (!data) return failed("cannot read back the archive written: " + data.error());
  if (data->end - data->begin != made->packed_size || data->size != total)
    return failed("cannot read back the archive written: its member is not the stream written");
  place_in_archive(made->index, data->begin);
  if (Check placed = check_packed_ranges(made->index, data->begin, data->end); !placed)
    return failed("wrote a chunk index that does not fit its archive: " + placed.error());
  out.index = std::move(made->index);
  return out;
}

Result<MemberData, std::string> member_data(const fs::path& archive) {
  unzFile zip = unzOpen64(archive.c_str());
  if (!zip) return failure(std::string("it is not a zip archive"));
  struct Close {
    unzFile zip;
    ~Close() { unzClose(zip); }
  } close{zip};
  unz_global_info64 global{};
  unz_file_info64 info{};
  if (unzGetGlobalInfo64(zip, &global) != UNZ_OK || global.number_entry != 1 ||
      unzGoToFirstFile(zip) != UNZ_OK ||
      unzGetCurrentFileInfo64(zip, &info, nullptr, 0, nullptr, 0, nullptr, 0) != UNZ_OK)
    return failure(std::string("it does not hold a single member"));
  if (info.compression_method != Z_DEFLATED || (info.flag & 1) != 0)
    return failure(std::string("its member is not deflated"));
  int method = 0, level = 0;
  if (unzOpenCurrentFile2(zip, &method, &level, 1) != UNZ_OK)
    return failure(std::string("its member cannot be opened"));
  MemberData out;
  out.begin = static_cast<std::uint64_t>(unzGetCurrentFileZStreamPos64(zip));
  out.end = out.begin + info.compressed_size;
  out.size = info.uncompressed_size;
  unzCloseCurrentFile(zip);
  std::error_code ec;
  const auto archive_size = fs::file_size(archive, ec);
  if (ec || out.begin == 0 || out.end > archive_size)
    return failure(std::string("its member runs past its end"));
  return out;
}

Result<ChunkIndex, std::string> check_chunk_index(const fs::path& archive, const fs::path& index,
                                                  bool inflate) {
  std::error_code ec;
  if (!fs::is_regular_file(fs::symlink_status(index, ec))) return failure(std::string("there is no index"));
  const auto index_size = fs::file_size(index, ec);
  if (ec || index_size > max_chunk_index_bytes) return failure(std::string("the index is too large"));
  std::ifstream in(index, std::ios::binary);
  std::string text(static_cast<std::size_t>(index_size), '\0');
  if (!in.read(text.data(), static_cast<std::streamsize>(text.size())))
    return failure(std::string("cannot read the index"));
  Result<ChunkIndex, std::string> parsed = parse_chunk_index(text);
  if (!parsed) return failure("the index cannot be read: " + parsed.error());
  const Result<MemberData, std::string> data = member_data(archive);
  if (!data) return failure("the archive cannot be read: " + data.error());
  if (parsed->size != data->size)
    return failure("the index is of a file of " + std::to_string(parsed->size) +
                   " bytes, the archive holds " + std::to_string(data->size));
  if (Check fits = check_packed_ranges(*parsed, data->begin, data->end); !fits)
    return failure("the index does not fit the archive's member: " + fits.error());
  if (inflate) {
    std::ifstream zip(archive, std::ios::binary);
    std::vector<std::uint8_t> packed;
    for (const ChunkEntry& chunk : parsed->chunks) {
      packed.resize(static_cast<std::size_t>(chunk.packed_length));
      zip.seekg(static_cast<std::streamoff>(chunk.packed_offset));
      if (!zip.read(reinterpret_cast<char*>(packed.data()), static_cast<std::streamsize>(packed.size())))
        return failure(std::string("cannot read the archive"));
      const auto alone = inflate_chunk(packed, chunk.length, chunk.hash);
      if (!alone)
        return failure("the chunk at " + std::to_string(chunk.offset) +
                       " does not inflate to its bytes: " + alone.error());
    }
  }
  return std::move(*parsed);
}

}  // namespace publish
