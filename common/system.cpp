#include "common/system.h"

#include "platform/file_system.h"
#include "platform/process.h"
#include "platform/registry.h"

void create_directory(const FilePath& path) {
  if (platform::entry_kind(path.text()) != platform::EntryKind::none) return;
  FilePath folder = path;
  folder.add_separator();
  platform::make_folder(folder.text());
}

void create_folders_on_the_way(const std::string& path) {
  auto is_separator = [](char c) { return c == '\\' || c == '/'; };
  // Nearly every call names a folder that is there already (each archive of a folder, then its
  // member): one look at the whole path instead of one per level.
  std::size_t end = path.size();
  while (end > 0 && is_separator(path[end - 1])) --end;
  if (end > 0 && platform::entry_kind(path.substr(0, end)) == platform::EntryKind::folder) return;
  for (std::size_t i = 1; i <= path.size(); ++i) {
    if (i < path.size() && !is_separator(path[i])) continue;
    if (is_separator(path[i - 1])) continue;  // "//", or a path ending with a separator
    const std::string level = path.substr(0, i);
    if (level.size() == 2 && level[1] == ':') continue;  // a drive
    if (platform::entry_kind(level) == platform::EntryKind::none) platform::make_folder(level);
  }
}

void start_program(const std::string& file, const std::string& arguments, ShowMode show) {
  platform::shell_open(file, arguments,
                       show == ShowMode::hidden ? platform::ShowMode::hidden : platform::ShowMode::normal);
}

std::uint8_t count_processes(const std::string& exe_name, std::uint32_t* process_id) {
  std::uint8_t count = 0;
  platform::for_each_process([&](std::uint32_t pid, const std::vector<std::string>& names) {
    for (const auto& name : names) {
      if (name == exe_name) {
        ++count;
        if (process_id) *process_id = pid;
        return;
      }
    }
  });
  return count;
}

long read_registry(const std::string& sub_key, std::string& out) {
  std::string value;
  const long status = platform::registry_read(platform::RegistryRoot::classes_root, sub_key, "", value);
  if (status != 0) return status;
  out = path_start(value, 259);
  return 0;
}
