#pragma once
// What the fault rows do to the disk under a game folder: a small disk, a read-only one, links. Each
// call answers an empty text when it was done, otherwise why it cannot be done on this system or by
// this user; the row is then skipped with that reason.
#include <cstdint>
#include <filesystem>
#include <string>

// Puts an empty file system of this size at folder (which must exist and be empty).
std::string mount_small_disk(const std::filesystem::path& folder, std::uint64_t bytes);
// Gives the small disk at folder a new size, keeping what it holds.
std::string resize_small_disk(const std::filesystem::path& folder, std::uint64_t bytes);
// Makes folder and everything below it read-only, whoever writes (root included).
std::string mount_read_only(const std::filesystem::path& folder);
// Lets the read-only folder be written again.
std::string mount_writable(const std::filesystem::path& folder);
// Removes whatever was mounted at folder; nothing when nothing was.
void unmount_all(const std::filesystem::path& folder);

// A symbolic link at link that leads to target (as written, relative to the link's folder or not).
std::string make_symbolic_link(const std::filesystem::path& target, const std::filesystem::path& link);
// A second name, link, for the file target.
std::string make_hard_link(const std::filesystem::path& target, const std::filesystem::path& link);
