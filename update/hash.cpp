#include "update/hash.h"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <memory>

#include "platform/file_system.h"

namespace {

inline std::uint32_t rotl32(std::uint32_t x, int r) { return (x << r) | (x >> (32 - r)); }

constexpr std::uint32_t c1 = 0xcc9e2d51;
constexpr std::uint32_t c2 = 0x1b873593;

inline std::uint32_t mix_block(std::uint32_t h1, std::uint32_t k1) {
  k1 *= c1;
  k1 = rotl32(k1, 15);
  k1 *= c2;
  h1 ^= k1;
  h1 = rotl32(h1, 13);
  return h1 * 5 + 0xe6546b64;
}

inline std::uint32_t load_le32(const unsigned char* p) {
  // The launcher only runs on little-endian machines; memcpy compiles to one load.
  std::uint32_t v;
  std::memcpy(&v, p, 4);
  return v;
}

inline std::uint32_t blocks(std::uint32_t h1, const unsigned char* p, std::size_t count) {
  for (std::size_t i = 0; i < count; ++i) h1 = mix_block(h1, load_le32(p + 4 * i));
  return h1;
}

inline std::uint32_t finalize(std::uint32_t h1, const unsigned char* tail, std::size_t tail_length,
                              std::uint64_t total) {
  std::uint32_t k1 = 0;
  switch (tail_length) {
    case 3:
      k1 ^= static_cast<std::uint32_t>(tail[2]) << 16;
      [[fallthrough]];
    case 2:
      k1 ^= static_cast<std::uint32_t>(tail[1]) << 8;
      [[fallthrough]];
    case 1:
      k1 ^= tail[0];
      k1 *= c1;
      k1 = rotl32(k1, 15);
      k1 *= c2;
      h1 ^= k1;
  }
  h1 ^= static_cast<std::uint32_t>(total);
  h1 ^= h1 >> 16;
  h1 *= 0x85ebca6b;
  h1 ^= h1 >> 13;
  h1 *= 0xc2b2ae35;
  h1 ^= h1 >> 16;
  return h1;
}

struct FileCloser {
  void operator()(std::FILE* f) const { std::fclose(f); }
};

// Reads are this large: big enough to keep system calls rare, small enough to stay in the cache
// while the hash walks over them.
constexpr std::size_t read_block = 128 * 1024;

}  // namespace

std::uint32_t murmur3_x86_32(const void* data, std::size_t length, std::uint32_t seed) {
  const auto* p = static_cast<const unsigned char*>(data);
  const std::size_t n = length / 4;
  return finalize(blocks(seed, p, n), p + 4 * n, length & 3, length);
}

void Murmur3Stream::update(const void* data, std::size_t length) {
  const auto* p = static_cast<const unsigned char*>(data);
  total_ += length;
  if (tail_length_ > 0) {
    while (tail_length_ < 4 && length > 0) {
      tail_[tail_length_++] = *p++;
      --length;
    }
    if (tail_length_ < 4) return;
    h1_ = mix_block(h1_, load_le32(tail_));
    tail_length_ = 0;
  }
  const std::size_t n = length / 4;
  h1_ = blocks(h1_, p, n);
  p += 4 * n;
  tail_length_ = length & 3;
  std::memcpy(tail_, p, tail_length_);
}

std::uint32_t Murmur3Stream::finish() const { return finalize(h1_, tail_, tail_length_, total_); }

std::string hash_file(const std::string& path) {
  std::unique_ptr<std::FILE, FileCloser> f(platform::open_file(path, "rb"));
  if (!f) {
    std::perror(path.c_str());
    return {};
  }
  std::setvbuf(f.get(), nullptr, _IONBF, 0);  // our own buffer is the only one
  if (std::fseek(f.get(), 0, SEEK_END) != 0) return {};
  const long long size = ftello(f.get());
  // The size is a 32-bit signed byte count: 2 GiB or more cannot be hashed.
  if (size < 0 || size > 0x7FFFFFFFLL) return {};
  std::rewind(f.get());

  thread_local std::unique_ptr<unsigned char[]> buffer(new unsigned char[read_block]);
  Murmur3Stream hash(0);
  auto left = static_cast<std::size_t>(size);
  while (left > 0) {
    const std::size_t want = left < read_block ? left : read_block;
    const std::size_t got = std::fread(buffer.get(), 1, want, f.get());
    hash.update(buffer.get(), got);
    if (got < want) {
      if (std::ferror(f.get())) std::perror(path.c_str());
      return {};
    }
    left -= got;
  }
  char text[16];
  std::snprintf(text, sizeof text, "%08lX", static_cast<unsigned long>(hash.finish()));
  return text;
}
