#pragma once
// rm_test_child.exe, the stand-in program of the Windows tests; the build puts a copy of it beside
// every test binary.
#include <filesystem>

#include "common/file_path.h"

inline std::filesystem::path test_child_program() {
  return std::filesystem::path(FilePath::joined(module_path(1), FilePath("rm_test_child.exe")).text());
}
