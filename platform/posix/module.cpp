#include "platform/module.h"

#include <unistd.h>

#include <vector>

namespace platform {

std::string executable_file_name() {
  std::vector<char> buf(4096);
  const ssize_t n = ::readlink("/proc/self/exe", buf.data(), buf.size() - 1);
  if (n <= 0) return {};
  return std::string(buf.data(), static_cast<std::size_t>(n));
}

// Nothing to do: the dynamic loader never looks into the current folder.
void harden_dll_loading() {}

}  // namespace platform
