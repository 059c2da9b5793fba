#pragma once
// Which files travel in chunks (a build setting): the publishing tool writes an index beside the
// archive of every file of at least this size, and the launcher asks for one only for such files.
#include <cstdint>

[[nodiscard]] std::uint64_t delta_min_bytes();
