#include "apply/handover.h"

#include <cstdint>
#include <cstdio>
#include <string_view>

#include "common/text_file.h"
#include "platform/file_system.h"

namespace {

// A note is two short lines; anything larger is not one of ours.
constexpr std::int64_t largest_note = 4096;

// One line of the note: line breaks in the reason would shift the lines after it.
std::string one_line(std::string_view text) {
  std::string out(text);
  for (char& c : out)
    if (c == '\r' || c == '\n') c = ' ';
  return out;
}

}  // namespace

void remember_failed_handover(const std::string& launcher_hash, const std::string& reason) {
  // Written under a fresh name of its own and then moved over the note's name, which replaces a
  // link there instead of following it, and never leaves half a note.
  std::string temporary;
  std::FILE* file = platform::create_unique_file("", temporary);
  if (!file) return;
  const std::string text = one_line(launcher_hash) + "\r\n" + one_line(reason) + "\r\n";
  const bool written = std::fwrite(text.data(), 1, text.size(), file) == text.size();
  if (std::fclose(file) == 0 && written && platform::replace_file(temporary, handover_failed_file)) return;
  platform::remove_file(temporary);
}

std::optional<std::string> take_failed_handover(const std::string& launcher_hash) {
  std::optional<std::string> text;
  // Only a plain file of a note's size is read: a link may lead anywhere, and a pipe under the name
  // would never give an end.
  const std::int64_t size = platform::file_size(handover_failed_file);
  if (!platform::is_symlink(handover_failed_file) &&
      platform::entry_kind(handover_failed_file) == platform::EntryKind::other && size > 0 &&
      size <= largest_note) {
    text = read_text_file(handover_failed_file);
  }
  platform::remove_file(handover_failed_file);
  if (!text || launcher_hash.empty()) return std::nullopt;
  const std::size_t first_end = text->find('\n');
  if (first_end == std::string::npos || std::string_view(*text).substr(0, first_end) != launcher_hash) {
    return std::nullopt;
  }
  std::string reason = text->substr(first_end + 1);
  if (const std::size_t end = reason.find('\n'); end != std::string::npos) reason.resize(end);
  return reason;
}
