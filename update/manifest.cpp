#include "update/manifest.h"

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <memory>
#include <string_view>

#include "common/safe_path.h"
#include "common/text_file.h"
#include "net/connection_log.h"
#include "platform/file_system.h"
#include "update/tokenizer.h"

namespace {

bool starts_with_ignoring_case(const char* text, const char* prefix) {
  for (; *prefix; ++prefix, ++text)
    if (ascii_lower(*text) != *prefix) return false;
  return true;
}

std::size_t count_byte(const std::string& text, char byte) {
  std::size_t n = 0;
  const char* const end = text.data() + text.size();
  for (const char* p = text.data();
       (p = static_cast<const char*>(std::memchr(p, byte, static_cast<std::size_t>(end - p)))); ++p)
    ++n;
  return n;
}

// Where the first zero byte stands in the file itself; the text read has its CR LF pairs folded, so
// its own index may be smaller. Looked up only for the log line of a refused file.
std::size_t zero_byte_offset_in_file(const std::string& file, std::size_t index_in_text) {
  struct Closer {
    void operator()(std::FILE* f) const { std::fclose(f); }
  };
  const std::unique_ptr<std::FILE, Closer> f(platform::open_file(file, "rb"));
  if (!f) return index_in_text;
  char buf[65536];
  std::size_t offset = 0;
  for (std::size_t n; (n = std::fread(buf, 1, sizeof buf, f.get())) > 0; offset += n)
    if (const void* zero = std::memchr(buf, '\0', n)) return offset + (static_cast<const char*>(zero) - buf);
  return index_in_text;  // the file changed since it was read
}

// FNV-1a over the path with ASCII letters folded.
std::uint64_t folded_hash(std::string_view path) {
  std::uint64_t h = 14695981039346656037ull;
  for (const char c : path) h = (h ^ static_cast<unsigned char>(ascii_lower(c))) * 1099511628211ull;
  return h;
}

// Two "*" anywhere in the line, the second after the first.
bool has_two_stars(const char* line) {
  const char* first = std::strchr(line, '*');
  return first && std::strchr(first + 1, '*');
}

// Logs the line, or holds it for the caller to log later when held is given.
void say(std::vector<std::string>* held, std::string line) {
  if (held)
    held->push_back(std::move(line));
  else
    ConnectionLog::log_line(line);
}

bool refuse_empty(std::vector<std::string>* held = nullptr) {
  say(held, "patch: the file is empty");
  return false;
}

// Read as text, a zero byte would end the manifest there and the rows after it would be lost without a
// word, while the version row before it still counted.
bool refuse_zero_byte(std::size_t offset, std::vector<std::string>* held = nullptr) {
  say(held, "patch: the file holds a NUL byte at offset " + std::to_string(offset) + "; refused");
  return false;
}

}  // namespace

PatchEntry parse_row(CStrTok_2& fields) {
  auto next = [&] {
    const char* t = fields.next_token();
    return t ? t : "";
  };
  PatchEntry e;
  e.path = FilePath(next());
  e.expected_hash = next();
  e.size = parse_uint32(next());
  return e;
}

bool PatchManifest::parse_manifest(const std::string& file) {
  using ConnectionLog::log_line;
  const auto size = file_byte_size(file);
  if (!size) {
    log_line(std::string("patch: cannot open ") + manifest_file_name);
    return false;
  }
  if (*size == 0) return refuse_empty();
  auto content = read_text_file(file);
  if (!content) {
    log_line(std::string("patch: cannot re-open ") + manifest_file_name);
    return false;
  }
  std::string& text = *content;
  if (text.size() > *size) text.resize(*size);
  if (const std::size_t zero = text.find('\0'); zero != std::string::npos)
    return refuse_zero_byte(zero_byte_offset_in_file(file, zero));
  return read_rows(text, *size);
}

bool PatchManifest::parse_manifest_text(std::string_view bytes, std::vector<std::string>* held_log) {
  if (bytes.empty()) return refuse_empty(held_log);
  if (const std::size_t zero = bytes.find('\0'); zero != std::string_view::npos)
    return refuse_zero_byte(zero, held_log);
  std::string text(bytes);
  fold_line_ends(text);
  return read_rows(text, bytes.size(), held_log);
}

bool PatchManifest::parse_manifest_string(const std::string& bytes, std::vector<std::string>* held_log) {
  // A large manifest is megabytes: a copy costs as much again in fresh memory.
  if (bytes.empty() || bytes.find('\r') != std::string::npos) return parse_manifest_text(bytes, held_log);
  if (const std::size_t zero = bytes.find('\0'); zero != std::string::npos)
    return refuse_zero_byte(zero, held_log);
  return read_rows(bytes, bytes.size(), held_log);
}

namespace {

bool is_web_page_start(const char* begin) {
  return starts_with_ignoring_case(begin, "<!doctype") || starts_with_ignoring_case(begin, "<html");
}

// What the manifest held before a text was read into it.
struct ManifestMark {
  std::size_t rows;
  std::int32_t launcher_ver;
  std::string launcher_hash;
  std::uint32_t launcher_size;

  // A refused file leaves nothing of itself behind, and gives back the memory of its rows.
  void restore(PatchManifest& m) const {
    m.rows.resize(rows);
    m.rows.shrink_to_fit();
    m.launcher_ver = launcher_ver;
    m.launcher_hash = launcher_hash;
    m.launcher_size = launcher_size;
  }
};

}  // namespace

bool PatchManifest::read_rows(const std::string& text, unsigned long long bytes,
                              std::vector<std::string>* held_log) {
  using ConnectionLog::printable_excerpt;
  auto log_line = [held_log](std::string line) { say(held_log, std::move(line)); };
  const char* begin = text.c_str();
  const std::size_t excerpt = std::min<std::size_t>(160, text.size());
  if (is_web_page_start(begin)) {
    log_line("patch: got a web page instead of the manifest: " + printable_excerpt(begin, excerpt));
    return false;
  }

  const FilePath launcher_row(launcher_update_file);
  unsigned skipped = 0;
  // Every file row is a line of its own holding two "*", so the smaller count bounds the rows from
  // above; a real manifest has about one row for each pair of "*". Reserving that many spares the
  // regrowth of a list that may hold a million rows, without committing memory for rows that never come.
  const std::size_t rows_before = rows.size();
  const ManifestMark before{rows_before, launcher_ver, launcher_hash, launcher_size};
  rows.reserve(rows_before +
               std::min({count_byte(text, '*') / 2, count_byte(text, '\n') + 1, max_manifest_rows}));
  CStrTok_2 lines(begin, "\n");
  for (const char* line = lines.next_token(); line && *line; line = lines.next_token()) {
    CStrTok_2 fields(line, "*");
    if (std::strncmp(line, "launcher.ver", 12) == 0) {
      fields.next_token();
      const char* v = fields.next_token();
      launcher_ver = parse_int32(v ? v : "");
    } else if (!has_two_stars(line)) {
      ++skipped;
    } else {
      PatchEntry e = parse_row(fields);
      if (e.path.equals(launcher_row)) {
        launcher_hash = std::move(e.expected_hash);
        launcher_size = e.size;
      } else if (rows.size() - rows_before == max_manifest_rows) {
        before.restore(*this);
        log_line("patch: the file lists more than " + std::to_string(max_manifest_rows) + " rows; refused");
        return false;
      } else {
        rows.push_back(std::move(e));
      }
    }
  }

  log_line("patch: read " + std::to_string(rows.size()) + " rows, skipped " + std::to_string(skipped) +
           ", launcher.ver " + std::to_string(launcher_ver) + ", " + std::to_string(bytes) + " bytes");
  if (rows.empty()) {
    log_line("patch: no usable rows, the file starts with: " + printable_excerpt(begin, excerpt));
    return false;
  }
  return true;
}

std::string format_manifest(const PatchManifest& manifest) {
  std::string text = "launcher.ver*" + std::to_string(manifest.launcher_ver) + "\n";
  auto add_row = [&text](std::string path, const std::string& hash, std::uint32_t size) {
    std::replace(path.begin(), path.end(), '\\', '/');
    text += path + "*" + hash + "*" + std::to_string(size) + "\n";
  };
  if (!manifest.launcher_hash.empty())
    add_row(launcher_update_file, manifest.launcher_hash, manifest.launcher_size);
  for (const PatchEntry& row : manifest.rows) add_row(row.path.text(), row.expected_hash, row.size);
  return text;
}

std::vector<std::size_t> case_only_duplicates(const std::vector<PatchEntry>& rows) {
  // An open-addressing table of row indexes (plus one; 0 marks a free slot), one slot per first
  // spelling of a path, at most half full: 16 MB for a million rows, where a set of folded copies of
  // the paths would take several times that.
  std::size_t slots = 16;
  while (slots < 2 * rows.size()) slots *= 2;
  std::vector<std::size_t> table(slots, 0);
  // Set for a first spelling once another spelling of it has come: every later row with that path,
  // in any case, then meets a row that differs from it.
  std::vector<bool> spelt_twice(rows.size(), false);
  std::vector<std::size_t> found;
  for (std::size_t i = 0; i < rows.size(); ++i) {
    const std::string& path = rows[i].path.text();
    std::size_t slot = folded_hash(path) & (slots - 1);
    for (;; slot = (slot + 1) & (slots - 1)) {
      if (table[slot] == 0) {
        table[slot] = i + 1;
        break;
      }
      const std::size_t first = table[slot] - 1;
      const std::string& first_path = rows[first].path.text();
      if (!equals_ignoring_case(first_path, path)) continue;
      if (spelt_twice[first] || first_path != path) {
        spelt_twice[first] = true;
        found.push_back(i);
      }
      break;
    }
  }
  return found;
}
