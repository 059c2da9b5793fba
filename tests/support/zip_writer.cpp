/*
 * Builds zip archives through minizip, with the caller choosing header fields, extra data and
 * timestamps of each member. A ZipWriter opens the file, takes members one after another and
 * finishes the archive on close; a failed add is remembered, so close reports it even if later
 * members succeed. The free functions produce values that members are made of.
 */
#include "support/zip_writer.h"

#include <zip.h>
#include <zlib.h>

#include <algorithm>

namespace {

void put_le(std::string& out, std::uint32_t value, int bytes) {
  // Low byte first: 0x5455 in two bytes is written as 0x55, 0x54.
  for (int i = 0; i < bytes; ++i) out += static_cast<char>((value >> (8 * i)) & 0xff);
}

// One "UT" block; with only_modification, the flags still announce every time given.
std::string timestamp_block(const ZipTimestamp& t, bool only_modification) {
  // The order gives each time its flag bit: modification 0, access 1, creation 2.
  const std::optional<std::int32_t>* times[] = {&t.modification, &t.access, &t.creation};
  std::uint32_t flags = 0;
  std::string body;
  for (int bit = 0; bit < 3; ++bit) {
    if (!*times[bit]) continue;
    flags |= 1u << bit;
    if (!only_modification || bit == 0) put_le(body, static_cast<std::uint32_t>(**times[bit]), 4);
  }
  std::string block;
  put_le(block, 0x5455, 2);
  // The size counts the flags byte too. With all three times given, the full block has size 13 and
  // the short one 5, both with flags 7.
  put_le(block, static_cast<std::uint32_t>(body.size() + 1), 2);
  block += static_cast<char>(flags);
  return block + body;
}

}  // namespace

std::uint32_t dos_date_time(int year, int month, int day, int hour, int minute, int second) {
  // Seven bits hold the year from 1980 on. 2024-03-05 10:30:20 gives date 0x5865 and time 0x53CA;
  // seconds are halved, so an odd one is lost.
  const auto date = static_cast<std::uint32_t>(((year - 1980) << 9) | (month << 5) | day);
  const auto time = static_cast<std::uint32_t>((hour << 11) | (minute << 5) | (second / 2));
  return (date << 16) | time;
}

std::string deflate_raw(std::string_view data, int level) {
  z_stream s{};
  // Negative window bits leave out the zlib header and trailer, as zip members require.
  if (deflateInit2(&s, level, Z_DEFLATED, -MAX_WBITS, 8, Z_DEFAULT_STRATEGY) != Z_OK) return {};
  // deflateBound leaves enough room for a single Z_FINISH call.
  std::string out(deflateBound(&s, static_cast<uLong>(data.size())), '\0');
  s.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(data.data()));
  s.avail_in = static_cast<uInt>(data.size());
  s.next_out = reinterpret_cast<Bytef*>(out.data());
  s.avail_out = static_cast<uInt>(out.size());
  const int status = deflate(&s, Z_FINISH);
  out.resize(status == Z_STREAM_END ? s.total_out : 0);
  deflateEnd(&s);
  return out;
}

std::uint32_t crc32_of(std::string_view data) {
  return static_cast<std::uint32_t>(
      crc32_z(crc32(0L, Z_NULL, 0), reinterpret_cast<const Bytef*>(data.data()), data.size()));
}

ZipWriter::ZipWriter(const std::string& path) : zip_(zipOpen64(path.c_str(), APPEND_STATUS_CREATE)) {}

ZipWriter::~ZipWriter() {
  if (zip_) zipClose(static_cast<zipFile>(zip_), nullptr);
}

bool ZipWriter::add(const ZipMember& m) {
  // A raw member with a password is refused.
  if (!zip_ || (m.raw && !m.password.empty())) {
    ok_ = false;
    return false;
  }
  zipFile zip = static_cast<zipFile>(zip_);
  std::string local = m.extra_local, central = m.extra_central;
  if (m.timestamp) {
    local += timestamp_block(*m.timestamp, false);
    central += timestamp_block(*m.timestamp, !m.timestamp->all_in_central);
  }
  zip_fileinfo info{};
  info.dosDate = m.dos_time;
  info.external_fa = m.external_attributes;
  const int method = static_cast<int>(m.method);
  const int level = m.method == ZipMethod::stored ? 0 : m.level;
  const uLong version_made_by = (static_cast<uLong>(m.host) << 8) | m.spec_version;
  // The CRC passed here serves only encryption, which needs it before the data.
  int status = zipOpenNewFileInZip4(
      zip, m.name.c_str(), &info, local.empty() ? nullptr : local.data(), static_cast<uInt>(local.size()),
      central.empty() ? nullptr : central.data(), static_cast<uInt>(central.size()),
      m.comment.empty() ? nullptr : m.comment.c_str(), method, level, m.raw ? 1 : 0, -MAX_WBITS, 8,
      Z_DEFAULT_STRATEGY, m.password.empty() ? nullptr : m.password.c_str(), crc32_of(m.data),
      version_made_by, 0);
  if (status != ZIP_OK) {
    ok_ = false;
    return false;
  }
  constexpr std::size_t chunk = 1 << 20;
  // Written in pieces because the call takes an unsigned length.
  for (std::size_t at = 0; at < m.data.size() && status == ZIP_OK; at += chunk) {
    const std::size_t n = std::min(chunk, m.data.size() - at);
    status = zipWriteInFileInZip(zip, m.data.data() + at, static_cast<unsigned>(n));
  }
  // Closed even after a failed write. For raw data the caller must supply the original size and
  // CRC.
  const int closed =
      m.raw ? zipCloseFileInZipRaw64(zip, m.raw->uncompressed_size, m.raw->crc32) : zipCloseFileInZip(zip);
  const bool added = status == ZIP_OK && closed == ZIP_OK;
  if (!added) ok_ = false;
  return added;
}

bool ZipWriter::close(const std::string& comment) {
  if (!zip_) return false;
  const int status = zipClose(static_cast<zipFile>(zip_), comment.empty() ? nullptr : comment.c_str());
  // Keeps the destructor from closing again.
  zip_ = nullptr;
  return ok_ && status == ZIP_OK;
}

bool write_zip(const std::string& path, const std::vector<ZipMember>& members) {
  ZipWriter writer(path);
  bool ok = writer.is_open();
  // add comes first, so later members are still written after a failure.
  for (const ZipMember& m : members) ok = writer.add(m) && ok;
  return writer.close() && ok;
}
