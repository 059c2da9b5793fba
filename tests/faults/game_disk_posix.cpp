/*
 * Makes small, read-only and linked disks through Linux mount calls and POSIX links. A call
 * returns empty text on success, or a reason ending in the system's error text. Mounts stay in
 * place after a call returns, so a later call works on what an earlier one mounted, and
 * unmount_all ends them.
 */
#include <sys/mount.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "game_disk.h"

namespace fs = std::filesystem;

namespace {

// Reads errno, so it must run straight after the failed call, before another can overwrite it.
std::string refused(const char* what) { return std::string(what) + ": " + std::strerror(errno); }

}  // namespace

std::string mount_small_disk(const fs::path& folder, std::uint64_t bytes) {
  const std::string options = "size=" + std::to_string(bytes) + ",mode=0755";
  if (::mount("ravenmoor-faults", folder.c_str(), "tmpfs", MS_NOSUID | MS_NODEV, options.c_str()) != 0)
    return refused("mounting a small tmpfs is not allowed here");
  return {};
}

std::string resize_small_disk(const fs::path& folder, std::uint64_t bytes) {
  const std::string options = "size=" + std::to_string(bytes);
  if (::mount("ravenmoor-faults", folder.c_str(), "tmpfs", MS_REMOUNT | MS_NOSUID | MS_NODEV,
              options.c_str()) != 0)
    return refused("remounting the small tmpfs failed");
  return {};
}

std::string mount_read_only(const fs::path& folder) {
  // Binding the folder onto itself gives it a mount of its own, whose flags can change without
  // touching the file system beneath.
  if (::mount(folder.c_str(), folder.c_str(), nullptr, MS_BIND, nullptr) != 0)
    return refused("bind mounts are not allowed here");
  // A bind mount takes its read-only flag only from a remount.
  if (::mount(nullptr, folder.c_str(), nullptr, MS_REMOUNT | MS_BIND | MS_RDONLY, nullptr) != 0) {
    // The text is built before umount2, which may change errno.
    const std::string why = refused("a read-only remount is not allowed here");
    ::umount2(folder.c_str(), MNT_DETACH);
    return why;
  }
  return {};
}

std::string mount_writable(const fs::path& folder) {
  if (::mount(nullptr, folder.c_str(), nullptr, MS_REMOUNT | MS_BIND, nullptr) != 0)
    return refused("the writable remount failed");
  return {};
}

void unmount_all(const fs::path& folder) {
  // Mounts can be stacked on one folder, so the top one is detached until a call fails.
  while (::umount2(folder.c_str(), MNT_DETACH) == 0) {
  }
}

std::string make_symbolic_link(const fs::path& target, const fs::path& link) {
  if (::symlink(target.c_str(), link.c_str()) != 0) return refused("no symbolic link");
  return {};
}

std::string make_hard_link(const fs::path& target, const fs::path& link) {
  if (::link(target.c_str(), link.c_str()) != 0) return refused("no hard link");
  return {};
}
