#pragma once
// What a published tree holds, as the upload and the audit see it: the rows of its Patch.txt, read by
// the launcher's own manifest reader, and the files that go with them.
#include <cstdint>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "publish/errors.h"

namespace publish {

namespace fs = std::filesystem;

struct ManifestRow {
  std::string hash;
  std::uint32_t size = 0;
  bool operator==(const ManifestRow&) const = default;
};

// A Patch.txt as the launcher reads it. Rows are keyed by their path with "/" separators; the
// launcher's own row is among them under its name.
struct ManifestFacts {
  bool readable = false;  // the launcher would accept it (at least one file row)
  std::int32_t version = 0;
  std::map<std::string, ManifestRow> rows;

  // The archive every row names on a host: path + ".zip".
  static std::string archive_of(const std::string& path) { return path + ".zip"; }
  // The index of a large file's chunks beside its archive: path + ".zip.chunks".
  static std::string index_of(const std::string& path) { return path + ".zip.chunks"; }
};

// Reads Patch.txt text (LF or CR LF lines) with the launcher's reader.
[[nodiscard]] ManifestFacts read_manifest_text(const std::string& text);
// "NAME is not a manifest the launcher can read"
[[nodiscard]] std::string not_a_manifest_text(const std::string& name);

// A signed statement of a version lies beside Patch.txt as "Patch.<version>.sig" (or
// "Patch.<version>.<kind>.sig"). These tell such names apart and which version one belongs to.
[[nodiscard]] bool is_statement_name(const std::string& name);
[[nodiscard]] bool statement_belongs_to(const std::string& name, std::int32_t version);

// The local tree of a publishing run, checked to be complete.
struct LocalTree {
  fs::path root;
  std::string manifest_text;
  ManifestFacts manifest;
  // Archives, the chunk indexes beside them and statements of this version, by name, with sizes.
  std::map<std::string, std::uint64_t> files;
};
// Fails with what is missing or unreadable when the tree cannot be uploaded as it is.
Result<LocalTree, Error> read_local_tree(const fs::path& root);

}  // namespace publish
