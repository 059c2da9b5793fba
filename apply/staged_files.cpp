#include "apply/staged_files.h"

#include <algorithm>
#include <optional>
#include <string_view>

#include "common/file_names.h"
#include "common/file_path.h"
#include "common/safe_path.h"
#include "common/text_file.h"
#include "platform/file_system.h"

namespace {

constexpr std::string_view journal_tag = "ravenmoor-pending-renames 1";

// The folder of a path, with "\\" separators, ending in one; empty for the game folder itself.
std::string folder_part(std::string_view path) {
  const std::size_t cut = path.find_last_of("\\/");
  std::string folder(cut == std::string_view::npos ? std::string_view() : path.substr(0, cut + 1));
  std::replace(folder.begin(), folder.end(), '/', '\\');
  return folder;
}

// A rename the launcher itself asked for: its own temporary file, in the folder of a game file it may
// write.
bool is_own_rename(const StagedFile& f) {
  const std::string folder = folder_part(f.temporary);
  return is_safe_relative_path(FilePath(f.temporary)) && is_safe_relative_path(FilePath(f.target)) &&
         folder == folder_part(f.target) &&
         platform::is_own_temporary_name(f.temporary.substr(folder.size())) && !is_launcher_owned(f.target) &&
         !is_partial_download(f.target);
}

std::string journal_text(const std::vector<StagedFile>& files) {
  std::string text(journal_tag);
  text += '\n';
  for (const auto& f : files) text += "temporary " + f.temporary + "\ntarget " + f.target + "\n";
  return text;
}

std::optional<std::vector<StagedFile>> read_journal() {
  const auto text = read_text_file(pending_renames_file);
  if (!text) return std::nullopt;
  std::vector<StagedFile> files;
  std::size_t at = 0;
  auto next_line = [&](std::string_view& line) {
    const std::size_t end = text->find('\n', at);
    if (end == std::string::npos) return false;
    line = std::string_view(*text).substr(at, end - at);
    at = end + 1;
    return true;
  };
  std::string_view line;
  if (!next_line(line) || line != journal_tag) return files;
  std::string_view temporary, target;
  while (next_line(temporary) && next_line(target)) {
    if (!temporary.starts_with("temporary ") || !target.starts_with("target ")) break;
    files.push_back({std::string(temporary.substr(10)), std::string(target.substr(7))});
  }
  return files;
}

}  // namespace

Result<void, StagingFailure> put_staged_in_place(const std::vector<StagedFile>& files) {
  if (files.empty()) return {};
  if (!write_text_file(pending_renames_file, journal_text(files)))
    return failure(StagingFailure{pending_renames_file, platform::last_error_text()});
  for (const auto& f : files)
    if (!platform::replace_file(f.temporary, f.target))
      return failure(StagingFailure{f.target, platform::last_error_text()});
  platform::remove_file(pending_renames_file);
  return {};
}

void drop_staged(const std::vector<StagedFile>& files) {
  for (const auto& f : files) platform::remove_file(f.temporary);
}

std::size_t finish_pending_renames() {
  const auto files = read_journal();
  if (!files) return 0;
  std::size_t done = 0;
  bool failed = false;
  for (const auto& f : *files) {
    // A temporary file no longer there was renamed before the launcher stopped.
    if (!is_own_rename(f) || platform::entry_kind(f.temporary) != platform::EntryKind::other ||
        platform::is_symlink(f.temporary))
      continue;
    if (platform::replace_file(f.temporary, f.target))
      ++done;
    else
      failed = true;
  }
  // A rename the system refused now (a file in use) is tried again at the next start.
  if (!failed) platform::remove_file(pending_renames_file);
  return done;
}
