#pragma once
// rm_test_child.exe, the stand-in program of the Windows tests; the build puts a copy of it beside
// every test binary.
#include <filesystem>

#include "common/file_path.h"

inline std::filesystem::path test_child_program() {
  return std::filesystem::path(FilePath::joined(launcher_folder(), FilePath("rm_test_child.exe")).text());
}
