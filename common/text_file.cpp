#include "common/text_file.h"

#include <cstdio>
#include <cstring>
#include <memory>

#include "platform/file_system.h"

namespace {

struct FileCloser {
  void operator()(std::FILE* f) const { std::fclose(f); }
};
using File = std::unique_ptr<std::FILE, FileCloser>;

bool is_c_space(char c) { return c == ' ' || (c >= '\t' && c <= '\r'); }

}  // namespace

std::optional<std::string> read_text_file(const std::string& path) {
  // A folder opens for reading on some systems, and its end lies at the largest offset there is.
  if (platform::entry_kind(path) == platform::EntryKind::folder) return std::nullopt;
  File f(platform::open_file(path, "rb"));
  if (!f) return std::nullopt;
  std::string text;
  if (std::fseek(f.get(), 0, SEEK_END) == 0) {
    const long long size = ftello(f.get());
    if (size > 0) text.reserve(static_cast<std::size_t>(size));
    std::rewind(f.get());
  }
  char buf[65536];
  std::size_t n;
  while ((n = std::fread(buf, 1, sizeof buf, f.get())) > 0) text.append(buf, n);
  fold_line_ends(text);
  return text;
}

void fold_line_ends(std::string& text) {
  char* out = text.data();
  const char* in = text.data();
  const char* const end = in + text.size();
  while (in < end) {
    const char* cr = static_cast<const char*>(std::memchr(in, '\r', static_cast<std::size_t>(end - in)));
    const char* stop = cr ? cr : end;
    if (out != in) std::memmove(out, in, static_cast<std::size_t>(stop - in));
    out += stop - in;
    in = stop;
    if (cr) {
      if (cr + 1 < end && cr[1] == '\n') {
        ++in;  // drop the CR
      } else {
        *out++ = *in++;
      }
    }
  }
  text.resize(static_cast<std::size_t>(out - text.data()));
}

bool write_text_file(const std::string& path, std::string_view text, bool append) {
  std::string out;
  out.reserve(text.size() + text.size() / 16);
  for (char c : text) {
    if (c == '\n') out += '\r';
    out += c;
  }
  if (append) {
    File f(platform::open_for_append(path));
    if (!f) return false;
    const bool written = std::fwrite(out.data(), 1, out.size(), f.get()) == out.size();
    return std::fclose(f.release()) == 0 && written;
  }
  // A whole new file is written beside the old one and renamed over it: a reader never sees half of
  // it, a crash keeps the old one, and a link at the name is replaced rather than written through.
  const std::size_t cut = path.find_last_of("\\/");
  std::string temporary;
  File f(platform::create_unique_file(cut == std::string::npos ? std::string() : path.substr(0, cut + 1),
                                      temporary));
  if (!f) return false;
  const bool written = std::fwrite(out.data(), 1, out.size(), f.get()) == out.size();
  if (std::fclose(f.release()) == 0 && written && platform::replace_file(temporary, path)) return true;
  platform::remove_file(temporary);
  return false;
}

std::optional<unsigned long long> file_byte_size(const std::string& path) {
  File f(platform::open_file(path, "rb"));
  if (!f) return std::nullopt;
  if (std::fseek(f.get(), 0, SEEK_END) != 0) return std::nullopt;
  const long long size = ftello(f.get());
  if (size < 0) return std::nullopt;
  return static_cast<unsigned long long>(size);
}

namespace {

// Reads sign and digits; value saturates at 2^32 so both conversions can tell an overflow.
const char* read_number(const char* p, bool& negative, std::uint64_t& value, bool& any) {
  while (is_c_space(*p)) ++p;
  negative = false;
  if (*p == '+' || *p == '-') negative = *p++ == '-';
  value = 0;
  any = false;
  for (; *p >= '0' && *p <= '9'; ++p) {
    any = true;
    value = value * 10 + static_cast<std::uint64_t>(*p - '0');
    if (value > 0xFFFFFFFFull) value = 0x100000000ull;
  }
  return p;
}

}  // namespace

std::int32_t parse_int32(const char* text) {
  bool negative, any;
  std::uint64_t value;
  read_number(text, negative, value, any);
  if (!any) return 0;
  if (negative) return value >= 0x80000000ull ? INT32_MIN : -static_cast<std::int32_t>(value);
  return value > 0x7FFFFFFFull ? INT32_MAX : static_cast<std::int32_t>(value);
}

std::uint32_t parse_uint32(const char* text) {
  bool negative, any;
  std::uint64_t value;
  read_number(text, negative, value, any);
  if (!any) return 0;
  if (value > 0xFFFFFFFFull) return 0xFFFFFFFFu;
  const auto v = static_cast<std::uint32_t>(value);
  return negative ? 0u - v : v;
}
