// Figures for chunk-wise deflate of large files, to choose the chunk sizes and the file size from which
// files are chunked. On generated data that compresses like a game pack (stretches of incompressible
// media, compressible tables and text, runs of zeros), for several min / average / max sizes:
//   - what a launcher with the old file fetches after 1 MiB was changed in place (the mean of six places
//     spread over the file) and after 64 KiB was inserted near the middle (six places within the middle
//     tenth): the compressed bytes of the chunks it lacks, plus the new index;
//   - the chunked archive (every chunk packed by libdeflate) beside one ordinary deflate stream of the
//     whole file (zlib, what ravenmoor-publish streamed large files with before they went in chunks),
//     both at level 2, and the index's size beside the file's;
//   - the time of chunk-wise deflate on every hardware thread beside that single stream, each run
//     right after the other, as a ratio.
// A second table takes files of several sizes (prefixes of the same data) with 64 KiB changed in
// place, beside both ways the tool packed a file before chunks (libdeflate level 2 below 256 MiB,
// zlib's stream above), with the time of chunk-wise packing beside libdeflate's of the whole file.
//
//   build/release/bench/chunk_bench [--mib N] [--files]     (default 512; --files: the second table alone)
#include <libdeflate.h>
#include <zlib.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>
#include <unordered_map>
#include <vector>

#include "publish/chunked_deflate.h"
#include "update/chunk_index.h"
#include "update/chunking.h"

namespace {

using Bytes = std::vector<std::uint8_t>;
using Clock = std::chrono::steady_clock;
constexpr double mib = 1024.0 * 1024.0;
constexpr int level = 2;

std::uint64_t xorshift(std::uint64_t& x) {
  x ^= x << 13;
  x ^= x >> 7;
  x ^= x << 17;
  return x;
}

// Stretches of 4 KiB to 4 MiB, log-uniform, as the files inside a pack: a third already compressed
// (textures, sounds), the rest tables with small fields, text, and zero padding.
Bytes pack_like(std::size_t n) {
  Bytes out(n);
  std::uint64_t x = 0x9E3779B97F4A7C15ULL;
  std::size_t at = 0;
  while (at < n) {
    const double exponent = 12.0 + static_cast<double>(xorshift(x) % 1000) / 1000.0 * 10.0;
    const std::size_t stretch = std::min(n - at, static_cast<std::size_t>(std::exp2(exponent)));
    const std::uint64_t kind = xorshift(x) % 12;
    std::uint8_t* p = out.data() + at;
    if (kind < 4) {
      for (std::size_t i = 0; i < stretch; ++i) p[i] = static_cast<std::uint8_t>(xorshift(x));
    } else if (kind < 8) {
      std::uint32_t id = static_cast<std::uint32_t>(xorshift(x));
      for (std::size_t i = 0; i + 16 <= stretch; i += 16) {
        const std::uint64_t r = xorshift(x);
        const std::uint32_t fields[4] = {id++, static_cast<std::uint32_t>(r & 255),
                                         static_cast<std::uint32_t>((r >> 8) % 1000),
                                         static_cast<std::uint32_t>(r >> 40)};
        std::memcpy(p + i, fields, 16);
      }
    } else if (kind < 11) {
      static const char words[] = "the of and sword shield north south gold quest dragon keep river stone ";
      for (std::size_t i = 0; i < stretch; ++i) {
        const std::uint64_t r = xorshift(x);
        p[i] = static_cast<std::uint8_t>((r & 15) == 0 ? '\n' : words[(r >> 8) % (sizeof words - 1)]);
      }
    }  // else zeros
    at += stretch;
  }
  return out;
}

double seconds_since(Clock::time_point start) {
  return std::chrono::duration<double>(Clock::now() - start).count();
}

struct Single {
  std::uint64_t size = 0;
  double seconds = 0;
};

// One raw deflate stream of the whole file, fed in blocks of 1 MiB as the tool streams large files.
Single single_stream(const Bytes& data) {
  const Clock::time_point start = Clock::now();
  z_stream z{};
  deflateInit2(&z, level, Z_DEFLATED, -MAX_WBITS, 8, Z_DEFAULT_STRATEGY);
  Bytes out(1 << 20);
  Single s;
  for (std::size_t at = 0; at <= data.size();) {
    const std::size_t n = std::min<std::size_t>(1 << 20, data.size() - at);
    const bool last = at + n == data.size();
    z.next_in = const_cast<Bytef*>(data.data() + at);
    z.avail_in = static_cast<uInt>(n);
    do {
      z.next_out = out.data();
      z.avail_out = static_cast<uInt>(out.size());
      deflate(&z, last ? Z_FINISH : Z_NO_FLUSH);
      s.size += out.size() - z.avail_out;
    } while (z.avail_out == 0);
    at += n;
    if (last) break;
  }
  deflateEnd(&z);
  s.seconds = seconds_since(start);
  return s;
}

// The whole file in one call, as the tool packs files below 256 MiB that do not go in chunks.
Single libdeflate_whole(const Bytes& data) {
  const auto start = Clock::now();
  libdeflate_compressor* c = libdeflate_alloc_compressor(level);
  Bytes out(libdeflate_deflate_compress_bound(c, data.size()));
  const std::size_t n = libdeflate_deflate_compress(c, data.data(), data.size(), out.data(), out.size());
  libdeflate_free_compressor(c);
  return {n, seconds_since(start)};
}

struct Chunked {
  publish::ChunkedDeflate result;
  double seconds = 0;
};

Chunked chunked(const Bytes& data, const ChunkSizes& sizes, unsigned threads) {
  std::size_t at = 0;
  const publish::ReadSource read = [&](std::uint8_t* into,
                                       std::size_t size) -> Result<std::size_t, publish::Error> {
    const std::size_t n = std::min(size, data.size() - at);
    std::memcpy(into, data.data() + at, n);
    at += n;
    return n;
  };
  const Clock::time_point start = Clock::now();
  auto made = publish::deflate_in_chunks(read, [](std::span<const std::uint8_t>) { return true; },
                                         {.level = level, .sizes = sizes, .threads = threads});
  const double seconds = seconds_since(start);
  if (!made) {
    std::fprintf(stderr, "chunk_bench: %s\n", made.error().words.c_str());
    std::exit(1);
  }
  return {std::move(*made), seconds};
}

struct HashKey {
  std::size_t operator()(const ChunkHash& h) const {
    std::size_t v = 0;
    std::memcpy(&v, h.data(), sizeof v);
    return v;
  }
};

// What a launcher holding the file of old fetches for fresh: the compressed chunks it lacks and the
// new index. Only the chunks that changed are compressed: the others are the old ones byte for byte.
std::uint64_t fetched(const ChunkIndex& old, const Bytes& fresh, const ChunkSizes& sizes) {
  std::unordered_map<ChunkHash, std::uint64_t, HashKey> held;  // hash: compressed length
  for (const ChunkEntry& c : old.chunks) held.emplace(c.hash, c.packed_length);
  ChunkList list(sizes);
  list.feed(fresh);
  ChunkIndex index{fresh.size(), {}};
  std::uint64_t bytes = 0;
  std::uint64_t packed_at = 0;
  Bytes packed;
  for (const Chunk& c : list.finish()) {
    std::uint64_t length = 0;
    if (const auto it = held.find(c.hash); it != held.end()) {
      length = it->second;
    } else {
      if (!publish::deflate_chunk({fresh.data() + c.offset, c.length}, level, packed)) std::abort();
      length = packed.size();
      bytes += length;
    }
    index.chunks.push_back({c.offset, c.length, packed_at, length, c.hash});
    packed_at += length;
  }
  return bytes + format_chunk_index(index).size();
}

// The mean of fetched over edits at several places: n bytes overwritten with fresh ones, or inserted;
// spread over the file, or (near_middle) within its middle tenth.
double mean_fetched(const ChunkIndex& old, const Bytes& data, const ChunkSizes& sizes, std::size_t n,
                    bool insert, bool near_middle) {
  constexpr int places = 6;
  std::uint64_t total = 0;
  std::uint64_t x = n + (insert ? 1 : 0);
  Bytes edited;
  for (int p = 0; p < places; ++p) {
    const double where = near_middle ? 0.45 + 0.1 * (p + 0.5) / places : (p + 0.5) / places;
    const auto at =
        std::min(static_cast<std::size_t>(where * static_cast<double>(data.size())), data.size() - n);
    edited.assign(data.begin(), data.begin() + static_cast<std::ptrdiff_t>(at));
    for (std::size_t i = 0; i < n; ++i) edited.push_back(static_cast<std::uint8_t>(xorshift(x)));
    edited.insert(edited.end(), data.begin() + static_cast<std::ptrdiff_t>(insert ? at : at + n), data.end());
    total += fetched(old, edited, sizes);
  }
  return static_cast<double>(total) / places;
}

std::string size_text(ChunkSizes s) {
  auto k = [](std::uint32_t v) {
    return v >= (1u << 20) ? std::to_string(v >> 20) + "M" : std::to_string(v >> 10) + "K";
  };
  return k(s.min) + "/" + k(s.average) + "/" + k(s.max);
}

}  // namespace

int main(int argc, char** argv) {
  std::size_t file_mib = 512;
  bool files_only = false;
  for (int i = 1; i < argc; ++i) {
    if (std::string(argv[i]) == "--mib" && i + 1 < argc) file_mib = std::strtoul(argv[++i], nullptr, 10);
    if (std::string(argv[i]) == "--files") files_only = true;
  }
  const unsigned threads = std::max(1u, std::thread::hardware_concurrency());
  std::printf("generating %zu MiB of pack-like data...\n", file_mib);
  const Bytes data = pack_like(file_mib << 20);

  std::printf("\n%zu MiB file, level %d, %u threads for the chunked runs\n", file_mib, level, threads);
  std::printf("%-12s %7s %8s %9s %8s %11s %8s %11s %8s %9s\n", "min/avg/max", "chunks", "avg KiB",
              "archive %", "index %", "1M chg MiB", "of arch", "64K ins MiB", "of arch", "time x");
  const ChunkSizes choices[] = {{32 << 10, 128 << 10, 512 << 10}, {64 << 10, 256 << 10, 1 << 20},
                                {128 << 10, 512 << 10, 2 << 20},  {256 << 10, 1 << 20, 4 << 20},
                                {512 << 10, 2 << 20, 8 << 20},    {1 << 20, 4 << 20, 16 << 20}};
  for (const ChunkSizes& sizes : choices) {
    if (files_only) break;
    const Single reference = single_stream(data);
    const Chunked old = chunked(data, sizes, threads);
    const ChunkIndex& index = old.result.index;
    const double after_change = mean_fetched(index, data, sizes, 1 << 20, false, false);
    const double after_insert = mean_fetched(index, data, sizes, 64 << 10, true, true);
    const double archive = static_cast<double>(old.result.packed_size);
    std::printf(
        "%-12s %7zu %8.0f %9.2f %8.4f %11.2f %7.2f%% %11.2f %7.2f%% %9.2f\n", size_text(sizes).c_str(),
        index.chunks.size(),
        static_cast<double>(data.size()) / static_cast<double>(index.chunks.size()) / 1024,
        100.0 * archive / static_cast<double>(reference.size),
        100.0 * static_cast<double>(format_chunk_index(index).size()) / static_cast<double>(data.size()),
        after_change / mib, 100.0 * after_change / archive, after_insert / mib,
        100.0 * after_insert / archive, old.seconds / reference.seconds);
    std::fflush(stdout);
  }
  if (!files_only) {
    const ChunkSizes sizes{};
    const Single reference = single_stream(data);
    const Chunked one = chunked(data, sizes, 1);
    const Chunked all = chunked(data, sizes, threads);
    std::printf(
        "\ndefault sizes %s: single stream %.2f s, chunked on 1 thread %.2f s (x%.2f), on %u threads %.2f s "
        "(x%.2f)\n",
        size_text(sizes).c_str(), reference.seconds, one.seconds, one.seconds / reference.seconds, threads,
        all.seconds, all.seconds / reference.seconds);
  }

  std::printf("\nfiles of several sizes, 64 KiB changed in place (mean of six places), default sizes %s\n",
              size_text(ChunkSizes{}).c_str());
  std::printf("%8s %14s %14s %14s %9s %14s %9s %9s\n", "file MiB", "libdeflate MiB", "zlib MiB",
              "chunked MiB", "vs libd", "fetch MiB", "of arch", "time x");
  for (const std::size_t n_mib : {1, 2, 4, 8, 16, 32, 64, 256}) {
    if (n_mib > file_mib) break;
    const Bytes part(data.begin(), data.begin() + static_cast<std::ptrdiff_t>(n_mib << 20));
    const ChunkSizes sizes{};
    const Chunked old = chunked(part, sizes, threads);
    const double fetch = mean_fetched(old.result.index, part, sizes, 64 << 10, false, false);
    const Single libd = libdeflate_whole(part);
    const double whole = static_cast<double>(libd.size);
    const double archive = static_cast<double>(old.result.packed_size);
    // The chunked run again right after libdeflate's, for the time beside it.
    const double again = chunked(part, sizes, threads).seconds;
    std::printf("%8zu %14.2f %14.2f %14.2f %8.2f%% %14.2f %8.1f%% %9.2f\n", n_mib, whole / mib,
                static_cast<double>(single_stream(part).size) / mib, archive / mib, 100.0 * archive / whole,
                fetch / mib, 100.0 * fetch / archive, again / libd.seconds);
    std::fflush(stdout);
  }
  return 0;
}
