#include "publish/game_folder.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <map>
#include <optional>

#include "common/file_names.h"
#include "publish/archive.h"
#include "publish/names.h"
#include "publish/output_files.h"

namespace publish {

namespace {

std::string shown_name(const std::string& path) {
  std::string out = "\"";
  for (unsigned char ch : path) {
    if (ch >= 0x20 && ch < 0x7F) {
      out += static_cast<char>(ch);
    } else {
      char hex[8];
      std::snprintf(hex, sizeof hex, "\\x%02X", ch);
      out += hex;
    }
  }
  return out + "\"";
}

// Archive names and the folders above them share the output tree with the manifest and the
// launcher's archive: "data" (a file, served as data.zip) and "data.zip/x" (a folder) cannot both
// be published, and no game folder may be called Patch.txt.
Result<void, Error> check_output_names(const std::vector<GameFile>& files) {
  std::map<std::string, std::string> taken;  // folded output name -> what takes it
  taken[fold_case(manifest_file_name)] = std::string("the manifest ") + manifest_file_name;
  taken[fold_case(std::string(launcher_update_file) + ".zip")] = "the launcher's archive";
  for (const auto& f : files) taken[fold_case(f.path + ".zip")] = "the archive of \"" + f.path + "\"";
  for (const auto& f : files) {
    for (std::size_t slash = f.path.find('/'); slash != std::string::npos;
         slash = f.path.find('/', slash + 1)) {
      const auto hit = taken.find(fold_case(f.path.substr(0, slash)));
      if (hit != taken.end())
        return failed(shown_name(f.path) + " lies in a folder whose name is used by " + hit->second +
                      " in the output");
    }
  }
  return {};
}

// Why a file of the game folder is left out of the tree; nothing when it is published.
std::optional<std::string> skip_reason(const std::string& rel, const fs::path& p,
                                       const std::optional<fs::path>& launcher) {
  if ((rel.find('/') == std::string::npos && is_launcher_owned(rel)) || is_partial_download(rel))
    return "a file the launcher manages itself";
  std::error_code ec;
  if (launcher && fs::equivalent(p, *launcher, ec))
    return "the launcher, published as ravenmoor.launcher_2.exe";
  return std::nullopt;
}

// Opened now, so an unreadable file stops the run before any work rather than at its end.
Result<void, Error> check_readable(const std::string& rel, const fs::path& p) {
  const int fd = ::open(p.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return failed("cannot read " + shown_name(rel) + ": " + system_error_text(errno));
  ::close(fd);
  return {};
}

// Files sorted by path; on Windows two whose names differ only in case would be one file.
Result<void, Error> check_case_clashes(const std::vector<GameFile>& files) {
  std::map<std::string, const std::string*> folded;
  for (const auto& f : files) {
    const auto [at, fresh] = folded.emplace(fold_case(f.path), &f.path);
    if (!fresh)
      return failed(shown_name(*at->second) + " and " + shown_name(f.path) +
                    " differ only in upper and lower case; on Windows they are one file");
  }
  return {};
}

}  // namespace

Result<GameFolder, Error> scan_game_folder(const fs::path& game, const fs::path& launcher) {
  GameFolder result;
  std::error_code ec;
  std::error_code launcher_ec;
  std::optional<fs::path> launcher_id = fs::canonical(launcher, launcher_ec);
  if (launcher_ec) launcher_id.reset();
  fs::path last = game;  // where listing stopped, for the message
  fs::recursive_directory_iterator it(game, fs::directory_options::none, ec);
  for (; !ec && it != fs::recursive_directory_iterator(); it.increment(ec)) {
    const fs::path& p = it->path();
    last = p;
    std::string rel = p.lexically_relative(game).generic_string();
    const auto st = it->symlink_status(ec);
    if (ec) break;
    if (st.type() == fs::file_type::directory) continue;
    if (st.type() == fs::file_type::symlink)
      return failed(
          shown_name(rel) +
          " is a symbolic link; links are not published (put the file itself there, or remove the link)");
    if (st.type() != fs::file_type::regular) return failed(shown_name(rel) + " " + not_regular_words);
    if (auto why = skip_reason(rel, p, launcher_id)) {
      result.skipped.push_back({rel, std::move(*why)});
      continue;
    }
    const std::uint64_t size = it->file_size(ec);
    if (ec) break;
    if (size > max_file_size) return failed(shown_name(rel) + " " + too_large_words);
    if (auto name = check_publishable(rel, size); !name)
      return failed(shown_name(rel) + " " + name.error().words);
    if (auto readable = check_readable(rel, p); !readable) return failure(readable.error());
    result.files.push_back({std::move(rel), p, size});
  }
  if (ec) return failed("cannot list the game folder (after " + last.string() + "): " + ec.message());

  std::sort(result.files.begin(), result.files.end(),
            [](const GameFile& a, const GameFile& b) { return a.path < b.path; });
  if (auto clashes = check_case_clashes(result.files); !clashes) return failure(clashes.error());
  if (auto names = check_output_names(result.files); !names) return failure(names.error());
  return result;
}

}  // namespace publish
