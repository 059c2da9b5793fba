#include "apply/leftovers.h"

#include <vector>

#include "common/safe_path.h"
#include "platform/file_system.h"

namespace {

// Bounds for a walk: far beyond any game folder, and still a walk of a moment.
constexpr int deepest_level = 32;
constexpr std::size_t most_folders = 20000;

std::string joined(const std::string& folder, const std::string& name) {
  if (folder.empty()) return name;
  const char last = folder.back();
  return last == '\\' || last == '/' ? folder + name : folder + "\\" + name;
}

// Removes every regular file below folder for which doomed(path, name) holds. The walk never leaves
// the game folder: a link to a folder (a junction on Windows) is not followed, and a folder on
// another device (a disk mounted inside the game folder) is not entered. What lies there may be
// anybody's, and a name that looks like one of the launcher's is no proof that it made the file.
template <typename Doomed>
std::size_t remove_files_where(const std::string& folder, Doomed doomed) {
  struct Pending {
    std::string path;
    int level;
  };
  const auto top = platform::file_identity(folder);
  if (!top) return 0;
  std::vector<Pending> pending{{folder, 0}};
  std::vector<platform::FolderEntry> entries;
  std::size_t removed = 0;
  std::size_t folders = 0;
  while (!pending.empty() && folders < most_folders) {
    const Pending current = std::move(pending.back());
    pending.pop_back();
    if (current.level > 0) {
      const auto identity = platform::file_identity(current.path);
      if (!identity || identity->volume != top->volume) continue;
    }
    ++folders;
    // A folder read only in part still has its leftovers removed as far as it was read.
    static_cast<void>(platform::list_folder(current.path, entries));
    for (const auto& entry : entries) {
      if (entry.is_link) continue;
      if (entry.is_folder) {
        if (current.level < deepest_level)
          pending.push_back({joined(current.path, entry.name), current.level + 1});
      } else if (entry.is_file) {
        const std::string path = joined(current.path, entry.name);
        if (doomed(path, entry.name) && platform::remove_file(path)) ++removed;
      }
    }
  }
  return removed;
}

}  // namespace

std::size_t remove_leftover_temporaries(const std::string& folder, bool* partial_downloads_seen) {
  return remove_files_where(folder, [&](const std::string&, const std::string& name) {
    if (partial_downloads_seen && !*partial_downloads_seen && is_partial_download(name))
      *partial_downloads_seen = true;
    return platform::is_own_temporary_name(name);
  });
}

std::size_t remove_partial_downloads(const std::string& folder,
                                     const std::unordered_set<std::string>& wanted) {
  return remove_files_where(folder, [&](const std::string& path, const std::string& name) {
    if (!is_partial_download(name)) return false;
    // The note goes with its partial file.
    const std::string partial =
        equals_ignoring_case(path.substr(path.size() - 4), ".tag") ? path.substr(0, path.size() - 4) : path;
    return !wanted.count(fold_case(partial));
  });
}
