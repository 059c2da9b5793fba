#include "game_disk.h"

namespace fs = std::filesystem;

// Mounts and the links a player could plant are rows of POSIX systems; a Windows player has neither
// without administrator rights.
namespace {
const char* const not_here = "a POSIX row: Windows has no mounts, and links need administrator rights";
}

std::string mount_small_disk(const fs::path&, std::uint64_t) { return not_here; }
std::string resize_small_disk(const fs::path&, std::uint64_t) { return not_here; }
std::string mount_read_only(const fs::path&) { return not_here; }
std::string mount_writable(const fs::path&) { return not_here; }
void unmount_all(const fs::path&) {}
std::string make_symbolic_link(const fs::path&, const fs::path&) { return not_here; }
std::string make_hard_link(const fs::path&, const fs::path&) { return not_here; }
