/*
 * Turns bytes into SHA-256 text through libsodium. Both free functions run one Sha256Stream: the
 * constructor starts the state, update feeds it and finish closes it once.
 */
#include "update/sha256.h"

#include <sodium.h>

#include <cstdio>
#include <memory>

#include "platform/file_system.h"

static_assert(sizeof(crypto_hash_sha256_state) <= 128, "Sha256Stream keeps the state in 128 bytes");

namespace {
// The cast relies on the size assertion above and on the alignment of state_ in the header.
crypto_hash_sha256_state* state_of(unsigned char* bytes) {
  return reinterpret_cast<crypto_hash_sha256_state*>(bytes);
}
}  // namespace

Sha256Stream::Sha256Stream() { crypto_hash_sha256_init(state_of(state_)); }

void Sha256Stream::update(const void* data, std::size_t length) {
  crypto_hash_sha256_update(state_of(state_), static_cast<const unsigned char*>(data), length);
}

std::string Sha256Stream::finish() {
  unsigned char digest[crypto_hash_sha256_BYTES];
  crypto_hash_sha256_final(state_of(state_), digest);
  char text[crypto_hash_sha256_BYTES * 2 + 1];
  sodium_bin2hex(text, sizeof text, digest, sizeof digest);
  return text;
}

std::string sha256_text(std::string_view data) {
  Sha256Stream s;
  s.update(data.data(), data.size());
  return s.finish();
}

std::string sha256_file(const std::string& path) {
  std::FILE* f = platform::open_file(path, "rb");
  if (!f) return {};
  Sha256Stream s;
  constexpr std::size_t block = 64 * 1024;
  std::unique_ptr<unsigned char[]> buffer(new unsigned char[block]);
  std::size_t n = 0;
  while ((n = std::fread(buffer.get(), 1, block, f)) > 0) s.update(buffer.get(), n);
  // fread returns 0 at the end and on an error alike, so ferror must be asked before the file is
  // closed; no digest of a partly read file is returned.
  const bool complete = !std::ferror(f);
  std::fclose(f);
  return complete ? s.finish() : std::string();
}
