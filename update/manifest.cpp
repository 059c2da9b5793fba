#include "update/manifest.h"

#include <algorithm>
#include <cstring>

#include "common/text_file.h"
#include "net/connection_log.h"
#include "update/tokenizer.h"

namespace {

bool starts_with_ignoring_case(const char* text, const char* prefix) {
  auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; };
  for (; *prefix; ++prefix, ++text)
    if (lower(*text) != *prefix) return false;
  return true;
}

// Two "*" anywhere in the line, the second after the first.
bool has_two_stars(const char* line) {
  const char* first = std::strchr(line, '*');
  return first && std::strchr(first + 1, '*');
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
  using ConnectionLog::printable_excerpt;
  const auto size = file_byte_size(file);
  if (!size) {
    log_line(std::string("patch: cannot open ") + manifest_file_name);
    return false;
  }
  if (*size == 0) {
    log_line("patch: the file is empty");
    return false;
  }
  auto content = read_text_file(file);
  if (!content) {
    log_line(std::string("patch: cannot re-open ") + manifest_file_name);
    return false;
  }
  // The text ends at its first zero byte, as the tokenizer sees it.
  std::string& text = *content;
  if (text.size() > *size) text.resize(*size);
  const char* begin = text.c_str();
  const std::size_t excerpt = std::min<std::size_t>(160, text.size());

  if (starts_with_ignoring_case(begin, "<!doctype") || starts_with_ignoring_case(begin, "<html")) {
    log_line("patch: got a web page instead of the manifest: " + printable_excerpt(begin, excerpt));
    return false;
  }

  const FilePath launcher_row(launcher_update_file);
  unsigned skipped = 0;
  // A row takes at least some 20 bytes; reserving for that many saves most regrowth of the list.
  rows.reserve(rows.size() + text.size() / 20 + 1);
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
      }
      else
        rows.push_back(std::move(e));
    }
  }

  log_line("patch: read " + std::to_string(rows.size()) + " rows, skipped " + std::to_string(skipped) +
           ", launcher.ver " + std::to_string(launcher_ver) + ", " + std::to_string(*size) + " bytes");
  if (rows.empty()) {
    log_line("patch: no usable rows, the file starts with: " + printable_excerpt(begin, excerpt));
    return false;
  }
  return true;
}
