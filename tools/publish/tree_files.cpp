/*
 * Turns a Patch.txt into rows keyed by path, and a folder on disk into the list of files an upload
 * has to send. read_local_tree reads the manifest first, looks up the archive and index of each
 * row, then scans the folder for statements of the manifest's version. The result is a listing
 * with sizes; no archive is opened here.
 */
#include "publish/tree_files.h"

#include <algorithm>
#include <fstream>
#include <sstream>

#include "update/manifest.h"

namespace publish {

// Version and rows are filled in even when the text is refused, so callers must look at readable
// first.
ManifestFacts read_manifest_text(const std::string& text) {
  ManifestFacts facts;
  PatchManifest manifest;
  facts.readable = manifest.parse_manifest_text(text);
  facts.version = manifest.launcher_ver;
  for (const auto& row : manifest.rows) {
    std::string path = row.path.text();
    std::replace(path.begin(), path.end(), '\\', '/');
    // emplace keeps the first of two rows with the same path, whereas the launcher's row below
    // replaces one already there.
    facts.rows.emplace(path, ManifestRow{row.expected_hash, row.size});
  }
  if (!manifest.launcher_hash.empty())
    facts.rows[launcher_update_file] = ManifestRow{manifest.launcher_hash, manifest.launcher_size};
  return facts;
}

std::string not_a_manifest_text(const std::string& name) {
  return name + " is not a manifest the launcher can read";
}

bool is_statement_name(const std::string& name) {
  // The two affixes take 10 characters, so more than 10 means something stands between them; it
  // also rules out Patch.sig, where they would share a dot.
  return name.size() > 10 && name.starts_with("Patch.") && name.ends_with(".sig") &&
         name.find('/') == std::string::npos;
}

bool statement_belongs_to(const std::string& name, std::int32_t version) {
  // The closing dot keeps versions apart: for 12, Patch.12.sig belongs and Patch.123.sig does not.
  const std::string prefix = "Patch." + std::to_string(version) + ".";
  return is_statement_name(name) && (name == prefix + "sig" || name.starts_with(prefix));
}

Result<LocalTree, Error> read_local_tree(const fs::path& root) {
  LocalTree tree;
  tree.root = root;
  const fs::path manifest = root / manifest_file_name;
  std::error_code ec;
  if (!fs::is_regular_file(manifest, ec))
    return failed(manifest.string() + " is missing: give a tree written by ravenmoor-publish");
  // Binary, because plan_upload compares this text byte for byte with the host's copy.
  std::ifstream in(manifest, std::ios::binary);
  std::stringstream text;
  text << in.rdbuf();
  tree.manifest_text = text.str();
  tree.manifest = read_manifest_text(tree.manifest_text);
  if (!tree.manifest.readable) return failed(not_a_manifest_text(manifest.string()));
  for (const auto& [path, row] : tree.manifest.rows) {
    const std::string name = ManifestFacts::archive_of(path);
    const fs::path file = root / name;
    // symlink_status does not follow links, so an archive that is a symbolic link is refused as
    // missing.
    if (!fs::is_regular_file(fs::symlink_status(file, ec)))
      return failed("the tree lacks " + name + ", which its Patch.txt names; run ravenmoor-publish again");
    tree.files[name] = fs::file_size(file, ec);
    const std::string index = ManifestFacts::index_of(path);
    // An index is optional here and is simply left out when absent.
    if (fs::is_regular_file(fs::symlink_status(root / index, ec)))
      tree.files[index] = fs::file_size(root / index, ec);
  }
  // Patch.txt does not name its statements, so they are found by file name; a tree with none is
  // still accepted.
  for (const auto& entry : fs::directory_iterator(root, ec)) {
    const std::string name = entry.path().filename().string();
    if (statement_belongs_to(name, tree.manifest.version) && entry.is_regular_file(ec))
      tree.files[name] = entry.file_size(ec);
  }
  return tree;
}

}  // namespace publish
