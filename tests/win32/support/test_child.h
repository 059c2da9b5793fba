#pragma once
// rm_test_child.exe, the stand-in program of the Windows tests; the build puts a copy of it beside
// every test binary.
#include <filesystem>

#include "common/file_path.h"
#include "support/temp_folder.h"

inline std::filesystem::path test_child_program() {
  return path_of(FilePath::joined(launcher_folder(), FilePath("rm_test_child.exe")).text());
}
