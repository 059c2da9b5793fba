#pragma once
// SHA-256 of content as a signed statement names it: 64 lower-case hexadecimal digits. libsodium does
// the hashing.
#include <cstddef>
#include <string>
#include <string_view>

// Incremental form: feeding the data in any number of pieces gives the same value.
class Sha256Stream {
 public:
  Sha256Stream();
  void update(const void* data, std::size_t length);
  // The digest as text; the stream is spent afterwards.
  std::string finish();

 private:
  alignas(16) unsigned char state_[128];  // crypto_hash_sha256_state, kept opaque here
};

std::string sha256_text(std::string_view data);
// Of the whole file, or empty text when it cannot be read to its end.
std::string sha256_file(const std::string& path);
