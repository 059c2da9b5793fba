#pragma once
// A fresh folder for one test, made the current folder while the test runs and removed afterwards.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <string_view>

class TempFolder {
 public:
  TempFolder();
  ~TempFolder();
  TempFolder(const TempFolder&) = delete;
  TempFolder& operator=(const TempFolder&) = delete;

  const std::filesystem::path& path() const { return path_; }

 private:
  std::filesystem::path path_;
  std::filesystem::path previous_;
};

// A test whose current folder is a fresh temporary folder.
class InTempFolder : public ::testing::Test {
 public:
  TempFolder folder;
};

// The launcher keeps paths as UTF-8 text on every system; a std::filesystem path's narrow string is
// not UTF-8 on Windows, so tests convert through these.
inline std::string utf8_of(const std::filesystem::path& path) {
  const std::u8string text = path.u8string();
  return std::string(text.begin(), text.end());
}
inline std::filesystem::path path_of(std::string_view utf8) {
  return std::filesystem::path(std::u8string(utf8.begin(), utf8.end()));
}

// Names of a game folder below a user name that no 8-bit code page holds whole: Chinese, Cyrillic
// and Greek, with a Spanish letter that the Western code page has.
inline constexpr std::string_view folder_outside_the_code_page = "游戏 Игра Παιχνίδι ñ";

void write_bytes(const std::filesystem::path& file, std::string_view bytes);
std::string read_bytes(const std::filesystem::path& file);
