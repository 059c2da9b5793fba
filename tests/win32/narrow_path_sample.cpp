// Code as the launcher must never be written: paths through 8-bit calls. The wide-path check is shown
// to find them here.
#include <windows.h>

#include <cstdio>

bool narrow_path_sample(const char* path) {
  const HANDLE file = ::CreateFileA(path, GENERIC_READ, 0, nullptr, OPEN_EXISTING, 0, nullptr);
  if (file != INVALID_HANDLE_VALUE) ::CloseHandle(file);
  std::FILE* stream = std::fopen(path, "rb");
  if (stream) std::fclose(stream);
  return file != INVALID_HANDLE_VALUE && stream;
}
