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

void write_bytes(const std::filesystem::path& file, std::string_view bytes);
std::string read_bytes(const std::filesystem::path& file);
