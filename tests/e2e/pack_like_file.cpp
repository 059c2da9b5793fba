// Writes SIZE bytes of pack-like data (tests/support/pack_like.h) for SEED to standard output, for the
// scripts that publish and update a large pack: pack_like_file SIZE SEED
#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <exception>
#include <string>
#include <vector>

#include "support/pack_like.h"

int main(int argc, char** argv) {
  if (argc != 3) {
    std::fputs("usage: pack_like_file SIZE SEED\n", stderr);
    return 2;
  }
  std::uint64_t size = 0, seed = 0;
  try {
    size = std::stoull(argv[1]);
    seed = std::stoull(argv[2]);
  } catch (const std::exception&) {
    std::fputs("pack_like_file: SIZE and SEED are whole numbers\n", stderr);
    return 2;
  }
  // In pieces, so that a pack of gigabytes is never held at once.
  constexpr std::uint64_t piece = 16u << 20;
  for (std::uint64_t done = 0, i = 0; done < size; done += piece, ++i) {
    const auto n = static_cast<std::size_t>(std::min(piece, size - done));
    const std::vector<std::uint8_t> bytes = pack_like(n, seed * 1000003 + i);
    if (std::fwrite(bytes.data(), 1, bytes.size(), stdout) != bytes.size()) {
      std::perror("pack_like_file");
      return 1;
    }
  }
  return std::fflush(stdout) == 0 ? 0 : 1;
}
