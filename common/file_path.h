#pragma once
// A path as the launcher keeps it: UTF-8 text with "\" separators and a cached kind (folder or file).
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

class FilePath {
 public:
  static constexpr std::int32_t unknown = 0;
  static constexpr std::int32_t folder = 1;
  static constexpr std::int32_t file = 2;

  FilePath() = default;
  FilePath(std::string_view text, std::int32_t kind = unknown);     // NOLINT: paths are made from text freely
  FilePath(const char* text) : FilePath(std::string_view(text)) {}  // NOLINT

  const std::string& text() const { return text_; }
  const char* c_str() const { return text_.c_str(); }
  bool empty() const { return text_.empty(); }
  std::int32_t cached_kind() const { return kind_; }
  void set_kind(std::int32_t kind) { kind_ = kind; }

  std::string extension() const;
  bool ends_with_separator() const;
  std::int32_t kind_guess() const;
  // The kind, asking the file system only for texts that hold ":" (paths with a drive).
  std::int32_t kind();
  void add_separator();
  void join(const FilePath& other);
  static FilePath joined(const FilePath& a, const FilePath& b);
  FilePath with_extension(std::string_view ext) const;
  // Removes the last component from this path and returns it.
  FilePath split_last();
  // Components, last one first.
  std::vector<FilePath> components() const;
  FilePath file_name() const;
  bool equals(const FilePath& other) const;

 private:
  std::string text_;
  std::int32_t kind_ = unknown;
};

// How many characters a path has as Windows counts them: UTF-16 code units, so a character beyond
// the basic plane counts two. The launcher's limits on paths count this way on every system, so that
// a folder is taken or refused alike everywhere; its bytes in UTF-8 may be three times as many.
std::size_t path_length(std::string_view text);
// The longest start of text that has at most characters characters (as path_length counts them),
// never ending inside a character.
std::string_view path_start(std::string_view text, std::size_t characters);

// The folder (which != 2, kind folder) or the file name (which == 2, kind file) of the running
// launcher, computed once.
FilePath module_path(int which);
// The two halves by name: the folder the launcher runs from, and its own file name.
inline FilePath launcher_folder() { return module_path(1); }
inline FilePath launcher_file_name() { return module_path(2); }
