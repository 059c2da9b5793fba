#pragma once
// The content hash that the manifest names: MurmurHash3, x86 32-bit variant, seed 0.
#include <cstddef>
#include <cstdint>
#include <string>

std::uint32_t murmur3_x86_32(const void* data, std::size_t length, std::uint32_t seed);

// Incremental form of the same hash; feeding the data in any number of pieces gives the same value.
class Murmur3Stream {
 public:
  explicit Murmur3Stream(std::uint32_t seed = 0) : h1_(seed) {}
  void update(const void* data, std::size_t length);
  std::uint32_t finish() const;

 private:
  std::uint32_t h1_;
  std::uint64_t total_ = 0;
  unsigned char tail_[4] = {};
  std::size_t tail_length_ = 0;
};

// A hash as the manifest writes it: eight upper-case hexadecimal digits.
std::string hash_text(std::uint32_t value);

// Hash of the whole file as eight upper-case hexadecimal digits, or empty text when the file cannot
// be opened, is 2 GiB or larger, or gives fewer bytes than its size. Reads through a fixed buffer;
// a large file is read by a second thread ahead of the hashing unless read_ahead is false (callers
// that already keep every processor busy with files of their own). A file that cannot be opened or
// read gets the system's report on it ("path: reason" and a line end) on the standard error stream,
// or appended to report when one is given, for a caller that writes many reports at once.
std::string hash_file(const std::string& path, bool read_ahead = true, std::string* report = nullptr);
