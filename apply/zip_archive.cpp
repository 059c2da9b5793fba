#include "apply/zip_archive.h"

#include <libdeflate.h>
#include <unzip.h>
#include <zlib.h>

#include <algorithm>
#include <array>
#include <climits>
#include <cstdio>
#include <cstring>
#include <utility>
#include <vector>

#include "apply/archive_reading.h"
#include "common/file_path.h"
#include "common/system.h"
#include "platform/file_system.h"
#include "update/hash.h"
#include "update/sha256.h"

// Why extraction is stricter than a plain unzip:
// - A member is written to a temporary file beside its target and renamed over the target only when
//   it is complete and correct (CRC-32 and declared size); a failed member leaves no trace.
// - The deflate data is inflated here from minizip's raw bytes, so that a stream that ends early, does
//   not end, or gives more bytes than declared is found instead of being cut to the declared size.
// - Symbolic-link members and compression methods other than stored and deflate are refused.

namespace {

constexpr std::uint16_t ut_tag = 0x5455;

struct ExtendedTimes {
  std::optional<std::time_t> modification, access, creation;
};

bool is_separator(char c) { return c == '\\' || c == '/'; }

std::uint32_t read_le(const unsigned char* p, int bytes) {
  std::uint32_t v = 0;
  for (int i = bytes - 1; i >= 0; --i) v = (v << 8) | p[i];
  return v;
}

// The times of the first "UT" block of an extra field, as far as the block holds them (the central
// directory's copy announces all times in its flags but usually holds the modification time only).
ExtendedTimes read_extended_times(const unsigned char* p, std::size_t size) {
  ExtendedTimes times;
  while (size >= 4) {
    const std::uint32_t tag = read_le(p, 2), length = read_le(p + 2, 2);
    p += 4;
    size -= 4;
    if (length > size) break;
    if (tag == ut_tag && length >= 1) {
      const unsigned flags = p[0];
      std::optional<std::time_t>* fields[] = {&times.modification, &times.access, &times.creation};
      std::size_t at = 1;
      for (int bit = 0; bit < 3; ++bit) {
        if (!(flags & (1u << bit))) continue;
        if (at + 4 > length) break;
        *fields[bit] = static_cast<std::time_t>(static_cast<std::int32_t>(read_le(p + at, 4)));
        at += 4;
      }
      break;
    }
    p += length;
    size -= length;
  }
  return times;
}

// The MS-DOS date (high half) and time (low half), taken as local time, as UTC seconds.
std::time_t dos_time_to_utc(std::uint32_t dos) {
  std::tm t{};
  t.tm_year = static_cast<int>((dos >> 25) & 0x7f) + 80;
  t.tm_mon = static_cast<int>((dos >> 21) & 0x0f) - 1;
  t.tm_mday = static_cast<int>((dos >> 16) & 0x1f);
  t.tm_hour = static_cast<int>((dos >> 11) & 0x1f);
  t.tm_min = static_cast<int>((dos >> 5) & 0x3f);
  t.tm_sec = static_cast<int>(dos & 0x1f) * 2;
  t.tm_isdst = -1;  // the local rules decide whether summer time applied
  const std::time_t utc = std::mktime(&t);
  return utc == static_cast<std::time_t>(-1) ? 0 : utc;
}

bool is_dos_host(unsigned host) { return host == 0 || host == 7 || host == 11 || host == 14; }

std::uint32_t attributes_of(unsigned host, std::uint32_t external) {
  if (is_dos_host(host))
    return external & (platform::attr_read_only | platform::attr_hidden | platform::attr_system |
                       platform::attr_folder | platform::attr_archive);
  const std::uint32_t mode = external >> 16;
  std::uint32_t attributes = platform::attr_archive;
  if (mode & 0x4000) attributes |= platform::attr_folder;
  if (!(mode & 0x80)) attributes |= platform::attr_read_only;
  return attributes;
}

std::int32_t clamp_size(std::uint64_t size) {
  return size > static_cast<std::uint64_t>(INT32_MAX) ? INT32_MAX : static_cast<std::int32_t>(size);
}

// The temporary file of one extraction: closed and removed unless it was put in place.
class TemporaryFile {
 public:
  explicit TemporaryFile(const std::string& folder) : file_(platform::create_unique_file(folder, path_)) {}
  ~TemporaryFile() {
    if (file_) std::fclose(file_);
    if (!path_.empty()) platform::remove_file(path_);
  }
  TemporaryFile(const TemporaryFile&) = delete;
  TemporaryFile& operator=(const TemporaryFile&) = delete;

  std::FILE* file() const { return file_; }
  const std::string& path() const { return path_; }
  bool close() {
    const bool closed = std::fclose(file_) == 0;
    file_ = nullptr;
    return closed;
  }
  bool move_to(const std::string& target) {
    if (!platform::replace_file(path_, target)) return false;
    path_.clear();
    return true;
  }
  // The file is the caller's from now on.
  std::string release() { return std::exchange(path_, {}); }

 private:
  std::string path_;
  std::FILE* file_ = nullptr;
};

// The member that unzOpenCurrentFile2 opened, closed again at the end of the scope.
class OpenMember {
 public:
  explicit OpenMember(unzFile zip)
      : zip_(zip), open_(unzOpenCurrentFile2(zip, nullptr, nullptr, 1) == UNZ_OK) {}
  ~OpenMember() {
    if (open_) unzCloseCurrentFile(zip_);
  }
  OpenMember(const OpenMember&) = delete;
  OpenMember& operator=(const OpenMember&) = delete;
  bool is_open() const { return open_; }

 private:
  unzFile zip_;
  bool open_;
};

// The central directory entry minizip stands at: its fields, its name and its extra field.
bool read_current_entry(unzFile zip, unz_file_info64& info, std::string& name, std::string& extra) {
  if (unzGetCurrentFileInfo64(zip, &info, nullptr, 0, nullptr, 0, nullptr, 0) != UNZ_OK) return false;
  name.assign(info.size_filename + 1, '\0');
  extra.assign(info.size_file_extra + 1, '\0');
  if (unzGetCurrentFileInfo64(zip, &info, name.data(), static_cast<uLong>(name.size()), extra.data(),
                              static_cast<uLong>(extra.size()), nullptr, 0) != UNZ_OK)
    return false;
  name.resize(std::strlen(name.c_str()));  // a name ends at its first NUL, as the system would see it
  extra.resize(info.size_file_extra);
  return true;
}

// The times of the local header's copy of the times field that times lacks; the local copy alone
// usually holds access and creation times.
void add_local_times(unzFile zip, ExtendedTimes& times) {
  const int local_size = unzGetLocalExtrafield(zip, nullptr, 0);
  if (local_size <= 0) return;
  std::string local(static_cast<std::size_t>(local_size), '\0');
  const int read = unzGetLocalExtrafield(zip, local.data(), static_cast<unsigned>(local.size()));
  if (read <= 0) return;
  const ExtendedTimes more = read_extended_times(reinterpret_cast<const unsigned char*>(local.data()),
                                                 static_cast<std::size_t>(read));
  if (!times.modification) times.modification = more.modification;
  if (!times.access) times.access = more.access;
  if (!times.creation) times.creation = more.creation;
}

// The local header of the entry minizip stands at: where the member's data begins (nothing when the
// header is unreadable), and its copy of the times field where times lacks any.
std::optional<std::uint64_t> read_local_header(unzFile zip, ExtendedTimes& times) {
  const OpenMember open_member(zip);
  if (!open_member.is_open()) return std::nullopt;
  const std::uint64_t data_offset = unzGetCurrentFileZStreamPos64(zip);
  if (!times.modification || !times.access || !times.creation) add_local_times(zip, times);
  return data_offset;
}

}  // namespace

struct ZipArchive::Member {
  ZipItem item;
  bool is_link = false;
  bool encrypted = false;
  unsigned long method = 0;
  std::uint32_t crc = 0;
  std::uint64_t compressed_size = 0, uncompressed_size = 0;
  std::optional<std::uint64_t> data_offset;  // in the archive file; none when the local header is unreadable
};

std::string clean_member_name(std::string_view name) {
  static constexpr std::string_view climbs[] = {"\\..\\", "\\../", "/../", "/..\\"};
  for (;;) {
    if (name.size() >= 2 && name[1] == ':') {
      name.remove_prefix(2);
      continue;
    }
    if (!name.empty() && is_separator(name[0])) {
      name.remove_prefix(1);
      continue;
    }
    if (name.size() >= 3 && name[0] == '.' && name[1] == '.' && is_separator(name[2])) {
      name.remove_prefix(3);
      continue;
    }
    std::size_t cut = std::string_view::npos;
    for (std::string_view climb : climbs) {
      const std::size_t at = name.find(climb);
      if (at != std::string_view::npos && (cut == std::string_view::npos || at < cut)) cut = at;
    }
    if (cut == std::string_view::npos) break;
    // Only the first occurrence now; the next round finds the following ones, so that the last
    // occurrence is removed in the end, and the drive and root rules apply to what precedes it.
    name.remove_prefix(cut + 4);
  }
  return std::string(name);
}

std::unique_ptr<ZipArchive> ZipArchive::open(const std::string& path) {
  zlib_filefunc64_def reading{};
  fill_archive_reading_functions(reading);
  return open_with(std::unique_ptr<ZipArchive>(new ZipArchive()), path, reading);
}

std::unique_ptr<ZipArchive> ZipArchive::open_memory(std::string_view bytes) {
  std::unique_ptr<ZipArchive> archive(new ZipArchive());
  archive->memory_ = bytes;
  zlib_filefunc64_def reading{};
  fill_memory_reading_functions(reading, &*archive->memory_);
  return open_with(std::move(archive), "(memory)", reading);
}

std::unique_ptr<ZipArchive> ZipArchive::open_with(std::unique_ptr<ZipArchive> archive,
                                                  const std::string& name, zlib_filefunc64_def_s& reading) {
  unzFile zip = unzOpen2_64(name.c_str(), &reading);
  if (!zip) return nullptr;
  archive->handle_ = zip;
  archive->path_ = name;
  archive->base_ = platform::current_folder();
  // Without a current folder every relative target would land at the root: refuse instead.
  if (archive->base_.empty()) return nullptr;
  if (!is_separator(archive->base_.back())) archive->base_ += '/';

  unz_global_info64 global{};
  if (unzGetGlobalInfo64(zip, &global) != UNZ_OK) return nullptr;
  const std::uint64_t announced = global.number_entry;
  // Positions of the readable entries, for going to a member directly. A central directory entry
  // takes at least 46 bytes of the file, so this list is never larger than the archive allows.
  for (int status = unzGoToFirstFile(zip); status == UNZ_OK && archive->positions_.size() < announced &&
                                           archive->positions_.size() < static_cast<std::size_t>(INT32_MAX);
       status = unzGoToNextFile(zip)) {
    unz64_file_pos position{};
    if (unzGetFilePos64(zip, &position) != UNZ_OK) break;
    archive->positions_.push_back({position.pos_in_zip_directory, position.num_of_file});
  }
  return archive;
}

ZipArchive::~ZipArchive() { close(); }

std::int32_t ZipArchive::item_count() const { return static_cast<std::int32_t>(positions_.size()); }

void ZipArchive::close() {
  if (handle_) unzClose(static_cast<unzFile>(handle_));
  handle_ = nullptr;
  if (data_) std::fclose(data_);
  data_ = nullptr;
  positions_.clear();
  read_.clear();
}

bool ZipArchive::read_member(std::int32_t index, Member& member) {
  if (!handle_ || index < 0 || index >= item_count()) return false;
  // Finding a row's member lists them all, and extraction asks again: each entry and its local
  // header are read once.
  if (read_.size() != positions_.size()) read_.resize(positions_.size());
  if (read_[index]) {
    member = *read_[index];
    return true;
  }
  if (!read_entry(index, member)) return false;
  read_[index] = std::make_unique<Member>(member);
  return true;
}

// The central directory entry of a member not read before, and the local header behind it.
bool ZipArchive::read_entry(std::int32_t index, Member& member) {
  unzFile zip = static_cast<unzFile>(handle_);
  unz64_file_pos position{positions_[index].directory_offset, positions_[index].file_number};
  if (unzGoToFilePos64(zip, &position) != UNZ_OK) return false;
  unz_file_info64 info{};
  std::string name, extra;
  if (!read_current_entry(zip, info, name, extra)) return false;

  const unsigned host = static_cast<unsigned>(info.version >> 8) & 0xff;
  const auto external = static_cast<std::uint32_t>(info.external_fa);
  ZipItem& item = member.item;
  item.index = index;
  item.name = clean_member_name(name);
  item.attributes = attributes_of(host, external);
  item.compressed_size = clamp_size(info.compressed_size);
  item.uncompressed_size = clamp_size(info.uncompressed_size);

  ExtendedTimes times =
      read_extended_times(reinterpret_cast<const unsigned char*>(extra.data()), extra.size());
  member.data_offset = read_local_header(zip, times);
  const std::time_t dos = dos_time_to_utc(static_cast<std::uint32_t>(info.dosDate));
  item.modification_time = times.modification.value_or(dos);
  item.access_time = times.access.value_or(dos);
  item.creation_time = times.creation.value_or(dos);

  member.is_link = !is_dos_host(host) && ((external >> 16) & 0xF000) == 0xA000;
  member.encrypted = (info.flag & 1) != 0;
  member.method = info.compression_method;
  member.crc = static_cast<std::uint32_t>(info.crc);
  member.compressed_size = info.compressed_size;
  member.uncompressed_size = info.uncompressed_size;
  return true;
}

std::optional<ZipItem> ZipArchive::item(std::int32_t index) {
  Member member;
  if (!read_member(index, member) || path_length(member.item.name) > zip_max_path) return std::nullopt;
  return std::move(member.item);
}

namespace {

// Reads of the archive are this large at most; smaller members are read in one piece.
constexpr std::size_t input_block = 256 * 1024;
// Inflated bytes go to the file in writes of this size at most: a small file is one write.
constexpr std::size_t output_block = 1024 * 1024;
// A deflated member held in memory and no larger than this is inflated in one call.
constexpr std::uint64_t whole_member_limit = 1024 * 1024;

// Where a member's compressed bytes come from, a piece at a time: the next `count` bytes, or null
// when the archive ends before them.
class MemberBytes {
 public:
  // From the archive file, from where it stands.
  MemberBytes(std::FILE* file, std::size_t largest) : file_(file), block_(new unsigned char[largest]) {}
  // From the archive in memory, from offset on.
  MemberBytes(std::string_view bytes, std::uint64_t offset) : bytes_(bytes), at_(offset) {}

  bool in_memory() const { return file_ == nullptr; }

  const unsigned char* next(std::size_t count) {
    if (file_) return std::fread(block_.get(), 1, count, file_) == count ? block_.get() : nullptr;
    if (at_ > bytes_.size() || count > bytes_.size() - at_) return nullptr;
    const auto* piece = reinterpret_cast<const unsigned char*>(bytes_.data() + at_);
    at_ += count;
    return piece;
  }

 private:
  std::FILE* file_ = nullptr;
  std::unique_ptr<unsigned char[]> block_;
  std::string_view bytes_;
  std::uint64_t at_ = 0;
};

// Inflates a whole deflated member of the given size in one call, into this thread's buffer (which
// keeps its pages from member to member). Null when the stream is damaged: it ends early, does not
// end, or gives more or fewer bytes than declared.
const unsigned char* inflate_whole(const unsigned char* in, std::uint64_t in_size, std::uint64_t size) {
  struct Decompressor {
    libdeflate_decompressor* d = libdeflate_alloc_decompressor();
    ~Decompressor() { libdeflate_free_decompressor(d); }
  };
  thread_local Decompressor decompressor;
  thread_local std::vector<unsigned char> buffer;
  if (!decompressor.d) return nullptr;
  if (buffer.size() < std::max<std::uint64_t>(size, 1))
    buffer.resize(static_cast<std::size_t>(std::max<std::uint64_t>(size, 1)));
  std::size_t used = 0, produced = 0;
  const libdeflate_result r =
      libdeflate_deflate_decompress_ex(decompressor.d, in, static_cast<std::size_t>(in_size), buffer.data(),
                                       static_cast<std::size_t>(size), &used, &produced);
  // Bytes after the end of the deflate stream are not looked at, as when inflating in pieces.
  return r == LIBDEFLATE_SUCCESS && produced == size ? buffer.data() : nullptr;
}

std::size_t input_piece(std::uint64_t compressed_size) {
  return static_cast<std::size_t>(
      std::max<std::uint64_t>(1, std::min<std::uint64_t>(compressed_size, input_block)));
}

// Where a member's bytes go: the temporary file, the CRC-32 and the hashes; never more bytes than
// the entry declares.
class MemberSink {
 public:
  MemberSink(std::uint64_t size, std::FILE* out, Murmur3Stream& hash, Sha256Stream* sha256)
      : size_(size), out_(out), hash_(hash), sha256_(sha256) {}

  ZipOutcome write(const unsigned char* data, std::size_t count) {
    if (count > size_ - written_) return failure(ZipError::damaged);  // more bytes than declared
    if (std::fwrite(data, 1, count, out_) != count) return failure(ZipError::write_error);
    sum_ = libdeflate_crc32(sum_, data, count);
    hash_.update(data, count);
    if (sha256_) sha256_->update(data, count);
    written_ += count;
    return {};
  }
  // Every declared byte came, and their CRC-32 is the entry's.
  bool complete(std::uint32_t crc) const { return written_ == size_ && sum_ == crc; }

 private:
  std::uint64_t size_;
  std::FILE* out_;
  Murmur3Stream& hash_;
  Sha256Stream* sha256_;
  std::uint64_t written_ = 0;
  std::uint32_t sum_ = 0;
};

// A deflated member held in memory, inflated in one call.
ZipOutcome inflate_at_once(MemberBytes& in, std::uint64_t compressed_size, std::uint64_t size,
                           MemberSink& sink) {
  const unsigned char* compressed = in.next(static_cast<std::size_t>(compressed_size));
  if (!compressed) return failure(ZipError::damaged);  // the archive ends inside the member
  const unsigned char* inflated = inflate_whole(compressed, compressed_size, size);
  if (!inflated) return failure(ZipError::damaged);
  return sink.write(inflated, static_cast<std::size_t>(size));
}

// A stored member, copied a piece at a time.
ZipOutcome copy_stored(MemberBytes& in, std::uint64_t compressed_size, MemberSink& sink) {
  const std::size_t input_size = input_piece(compressed_size);
  for (std::uint64_t unread = compressed_size; unread > 0;) {
    const std::size_t want = static_cast<std::size_t>(std::min<std::uint64_t>(unread, input_size));
    // Fewer bytes than the entry names: the archive ends inside the member.
    const unsigned char* piece = in.next(want);
    if (!piece) return failure(ZipError::damaged);
    unread -= want;
    if (const ZipOutcome r = sink.write(piece, want); !r) return r;
  }
  return {};
}

// A deflated member, inflated a piece at a time.
ZipOutcome inflate_in_pieces(MemberBytes& in, std::uint64_t compressed_size, std::uint64_t size,
                             MemberSink& sink) {
  const std::size_t input_size = input_piece(compressed_size);
  // One byte more than declared is enough room to see that a stream gives too much.
  const std::size_t output_size = static_cast<std::size_t>(std::min<std::uint64_t>(size + 1, output_block));
  std::unique_ptr<unsigned char[]> output(new unsigned char[output_size]);
  z_stream stream{};
  if (inflateInit2(&stream, -MAX_WBITS) != Z_OK) return failure(ZipError::damaged);
  struct EndStream {
    z_stream* stream;
    ~EndStream() { inflateEnd(stream); }
  } end_stream{&stream};

  std::uint64_t unread = compressed_size;
  for (;;) {
    if (stream.avail_in == 0 && unread > 0) {
      const std::size_t want = static_cast<std::size_t>(std::min<std::uint64_t>(unread, input_size));
      // Fewer bytes than the entry names: the archive ends inside the member.
      const unsigned char* piece = in.next(want);
      if (!piece) return failure(ZipError::damaged);
      unread -= want;
      stream.next_in = const_cast<unsigned char*>(piece);  // zlib only reads through it
      stream.avail_in = static_cast<uInt>(want);
    }
    stream.next_out = output.get();
    stream.avail_out = static_cast<uInt>(output_size);
    const int status = inflate(&stream, Z_NO_FLUSH);
    if (status != Z_OK && status != Z_STREAM_END && status != Z_BUF_ERROR) return failure(ZipError::damaged);
    const std::size_t produced = output_size - stream.avail_out;
    if (const ZipOutcome r = sink.write(output.get(), produced); !r) return r;
    // Bytes after the end of the deflate stream are not looked at.
    if (status == Z_STREAM_END) return {};
    if (produced == 0 && stream.avail_in == 0 && unread == 0) break;  // the input ended first
  }
  // A deflated member without any data can only be an empty one.
  return compressed_size == 0 && size == 0 ? ZipOutcome() : failure(ZipError::damaged);
}

// Inflates (or copies, when stored) compressed_size bytes of in into out.
ZipOutcome copy_member(MemberBytes& in, unsigned long method, std::uint32_t crc,
                       std::uint64_t compressed_size, std::uint64_t size, std::FILE* out, Murmur3Stream& hash,
                       Sha256Stream* sha256) {
  MemberSink sink(size, out, hash, sha256);
  ZipOutcome copied;
  if (method != Z_DEFLATED)
    copied = copy_stored(in, compressed_size, sink);
  else if (in.in_memory() && compressed_size > 0 && size <= whole_member_limit)
    copied = inflate_at_once(in, compressed_size, size, sink);
  else
    copied = inflate_in_pieces(in, compressed_size, size, sink);
  if (!copied) return copied;
  return sink.complete(crc) ? ZipOutcome() : failure(ZipError::damaged);
}

// Gives the file the member's times and attributes: times first, as a read-only file may refuse new
// times on some systems. Failures of either are ignored, as the launcher ignores most failed system
// calls.
void give_member_times_and_attributes(const std::string& path, const ZipItem& item) {
  platform::set_file_times(path, item.creation_time, item.access_time, item.modification_time);
  platform::set_file_attributes(path, item.attributes);
}

}  // namespace

ZipOutcome ZipArchive::extract(std::int32_t index, const std::string& target, const ZipCheck& check) {
  system_error_.clear();
  if (!handle_ || index < 0 || index >= item_count()) return failure(ZipError::bad_index);
  Member member;
  if (!read_member(index, member)) return failure(ZipError::damaged);

  const std::string full = full_path(target);
  if (path_length(full) > zip_max_path) {
    // Windows cannot name such a file; the player reads why, as the system would have said it.
    system_error_ = "its full path is longer than " + std::to_string(zip_max_path) + " characters";
    return failure(ZipError::cannot_create);
  }
  if ((member.item.attributes & platform::attr_folder) || full.empty() || is_separator(full.back())) {
    create_folders_on_the_way(full);
    return {};
  }
  if (const ZipOutcome allowed = admissible(member, check); !allowed) return allowed;
  return extract_file(member, full, check);
}

// Absolute when it begins with a separator or names a drive; otherwise below the base folder.
std::string ZipArchive::full_path(const std::string& target) const {
  const bool absolute =
      (!target.empty() && is_separator(target[0])) || (target.size() >= 2 && target[1] == ':');
  return absolute ? target : base_ + target;
}

// What refuses a file member before anything is written: its kind, its method and its declared size.
ZipOutcome ZipArchive::admissible(const Member& member, const ZipCheck& check) {
  if (member.is_link) return failure(ZipError::unsupported);
  if (member.encrypted) return failure(ZipError::encrypted);
  if (member.method != 0 && member.method != Z_DEFLATED) return failure(ZipError::unsupported);
  // Inflating stops at the declared size (more is damage), so refusing a declared size beyond the
  // bound keeps a hostile member from filling the disk.
  if (member.uncompressed_size > check.max_size) return failure(ZipError::too_large);
  if (check.size && member.uncompressed_size != *check.size) return failure(ZipError::wrong_content);
  return {};
}

// Writes a file member to a temporary file beside full and, once it passed every check, puts it in
// place (or hands it to the caller).
ZipOutcome ZipArchive::extract_file(const Member& member, const std::string& full, const ZipCheck& check) {
  std::size_t cut = full.size();
  while (cut > 0 && !is_separator(full[cut - 1])) --cut;
  const std::string leaf = full.substr(cut);
  if (leaf == "." || leaf == "..") return failure(ZipError::cannot_create);
  const std::string folder = full.substr(0, cut);
  if (!folder.empty()) create_folders_on_the_way(folder);

  TemporaryFile temporary(folder);
  if (!temporary.file()) {
    system_error_ = platform::last_error_text();
    return failure(ZipError::cannot_create);
  }
  Murmur3Stream hash;
  std::optional<Sha256Stream> sha256;
  if (!check.sha256.empty()) sha256.emplace();
  const ZipOutcome copied = copy_member_bytes(member, temporary.file(), hash, sha256 ? &*sha256 : nullptr);
  if (!copied) return copied;
  if (!temporary.close()) {
    system_error_ = platform::last_error_text();
    return failure(ZipError::write_error);
  }
  if (!check.hash.empty() && check.hash != hash_text(hash.finish())) return failure(ZipError::wrong_content);
  if (sha256 && check.sha256 != sha256->finish()) return failure(ZipError::not_signed);
  if (check.member_times_and_attributes) give_member_times_and_attributes(temporary.path(), member.item);
  if (check.staged) {
    *check.staged = temporary.release();
    return {};
  }
  if (!temporary.move_to(full)) {
    system_error_ = platform::last_error_text();
    return failure(ZipError::cannot_create);
  }
  return {};
}

// The member's bytes are read here, past minizip: large reads, and no check sum over the compressed
// bytes that the one over the inflated bytes makes useless.
ZipOutcome ZipArchive::copy_member_bytes(const Member& member, std::FILE* out, Murmur3Stream& hash,
                                         Sha256Stream* sha256) {
  if (!member.data_offset) return failure(ZipError::damaged);
  std::optional<MemberBytes> bytes;
  if (memory_) {
    bytes.emplace(*memory_, *member.data_offset);
  } else {
    if (!open_data_at(*member.data_offset)) return failure(ZipError::damaged);
    bytes.emplace(data_, input_piece(member.compressed_size));
  }
  std::setvbuf(out, nullptr, _IONBF, 0);  // copy_member writes in large pieces itself
  const ZipOutcome copied = copy_member(*bytes, member.method, member.crc, member.compressed_size,
                                        member.uncompressed_size, out, hash, sha256);
  if (!copied && copied.error() == ZipError::write_error) system_error_ = platform::last_error_text();
  return copied;
}

// The archive file opened again for reading members' bytes (once), standing at offset.
bool ZipArchive::open_data_at(std::uint64_t offset) {
  if (!data_) {
    data_ = platform::open_file(path_, "rb");
    if (!data_) return false;
    std::setvbuf(data_, nullptr, _IONBF, 0);  // copy_member's buffer is the only one
  }
  return platform::seek_file(data_, offset);
}
