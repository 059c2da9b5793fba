#include "platform/module.h"

#include <dlfcn.h>
#include <sys/mman.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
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

// The library goes through an anonymous file in memory: nothing is written to the disk, and no
// other program can change the bytes between writing and loading.
void* load_module_image(const char* name, const unsigned char* bytes, std::size_t size, const char* entry,
                        std::string* why) {
  const int fd = ::memfd_create(name, MFD_CLOEXEC);
  if (fd < 0) {
    *why = std::string("memfd_create: ") + std::strerror(errno);
    return nullptr;
  }
  for (std::size_t done = 0; done < size;) {
    const ssize_t n = ::write(fd, bytes + done, size - done);
    if (n <= 0) {
      *why = std::string("write: ") + std::strerror(errno);
      ::close(fd);
      return nullptr;
    }
    done += static_cast<std::size_t>(n);
  }
  const std::string path = "/proc/self/fd/" + std::to_string(fd);
  void* library = ::dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
  ::close(fd);  // the loaded library keeps its own mapping
  if (!library) {
    const char* error = ::dlerror();
    *why = error ? error : "dlopen failed";
    return nullptr;
  }
  void* function = ::dlsym(library, entry);
  if (!function) *why = std::string("no ") + entry + " in " + name;
  return function;
}

void* load_system_library(const char* name, std::string* why) {
  void* library = ::dlopen(name, RTLD_NOW | RTLD_LOCAL);
  if (!library) {
    const char* error = ::dlerror();
    *why = error ? error : std::string(name) + ": dlopen failed";
  }
  return library;
}

void* library_function(void* library, const char* name) { return ::dlsym(library, name); }

}  // namespace platform
