#include "update/hash.h"

#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <memory>
#include <mutex>
#include <system_error>
#include <thread>

#include "common/error_stream.h"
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

namespace {

// Reads left bytes of f in blocks and feeds them to the hash; false on a short read.
bool hash_serially(std::FILE* f, std::size_t left, Murmur3Stream& hash) {
  thread_local std::unique_ptr<unsigned char[]> buffer(new unsigned char[read_block]);
  while (left > 0) {
    const std::size_t want = left < read_block ? left : read_block;
    const std::size_t got = std::fread(buffer.get(), 1, want, f);
    hash.update(buffer.get(), got);
    if (got < want) return false;
    left -= got;
  }
  return true;
}

// The same with the reading on a second thread, a few blocks ahead: the copy out of the system's
// cache then overlaps the hashing, which is the slower of the two. Waking a sleeping thread costs the
// waker a system call (and on a virtual machine an interrupt to the other processor), about as much
// as hashing a small block; so the hashing side never wakes the reader while the ring is healthy.
// A reader with a full ring looks again after a short sleep of its own, and is woken only when the
// ring runs low, as it does where sleeps are coarse (Windows sleeps in milliseconds).
class ReadAheadRing {
 public:
  // The reading side: reads left bytes of f into the ring until they are read, a read comes short
  // or the hashing side stops.
  void read_blocks(std::FILE* f, std::size_t left) {
    for (int i = 0; left > 0; i = (i + 1) % slots) {
      if (!wait_for_room()) return;
      const std::size_t want = left < block ? left : block;
      const std::size_t got = std::fread(ring_[i].data.get(), 1, want, f);
      ring_[i].length = got;
      left -= got;
      std::lock_guard l(lock_);
      if (got < want) {
        short_read_ = true;
        left = 0;
      }
      ++filled_;
      if (hasher_waiting_) hasher_wake_.notify_one();
    }
  }

  // The hashing side: feeds left bytes from the ring to the hash; false when a read came short
  // before them.
  bool hash_blocks(std::size_t left, Murmur3Stream& hash) {
    for (int i = 0; left > 0; i = (i + 1) % slots) {
      wait_for_block();
      hash.update(ring_[i].data.get(), ring_[i].length);
      left -= ring_[i].length;
      std::lock_guard l(lock_);
      --filled_;
      if (reader_waiting_ && filled_ == running_low) reader_wake_.notify_one();
      if (short_read_ && filled_ == 0) return left == 0;
    }
    return true;
  }

  // Tells the reading side that no more blocks are wanted.
  void stop() {
    std::lock_guard l(lock_);
    stop_ = true;
    reader_wake_.notify_one();
  }

  // Once the reading side has ended: whether a read gave fewer bytes than it asked for.
  bool read_came_short() const { return short_read_; }

 private:
  static constexpr int slots = 16;
  static constexpr int resume_at = 6;    // blocks left that a waiting reader reads on from
  static constexpr int running_low = 2;  // blocks left when the hashing side wakes the reader
  static constexpr auto look_again = std::chrono::microseconds(100);
  static constexpr std::size_t block = 64 * 1024;
  struct Slot {
    std::unique_ptr<unsigned char[]> data{new unsigned char[block]};
    std::size_t length = 0;
  };

  // False when the hashing side gave up.
  bool wait_for_room() {
    std::unique_lock l(lock_);
    if (filled_ == slots) {
      reader_waiting_ = true;
      while (filled_ > resume_at && !stop_) reader_wake_.wait_for(l, look_again);
      reader_waiting_ = false;
    }
    return !stop_;
  }

  void wait_for_block() {
    std::unique_lock l(lock_);
    if (filled_ == 0) {
      hasher_waiting_ = true;
      hasher_wake_.wait(l, [&] { return filled_ > 0; });
      hasher_waiting_ = false;
    }
  }

  Slot ring_[slots];
  std::mutex lock_;
  std::condition_variable reader_wake_, hasher_wake_;
  int filled_ = 0;  // blocks read and not yet hashed
  bool reader_waiting_ = false;
  bool hasher_waiting_ = false;
  bool stop_ = false;  // the hashing side gave up
  bool short_read_ = false;
};

bool hash_with_read_ahead(std::FILE* f, std::size_t left, Murmur3Stream& hash) {
  ReadAheadRing ring;
  std::thread reader([&] { ring.read_blocks(f, left); });
  const bool complete = ring.hash_blocks(left, hash);
  ring.stop();
  reader.join();
  return complete && !ring.read_came_short();
}

// Below this a second thread costs more than it saves.
constexpr std::size_t read_ahead_from = 4 * 1024 * 1024;

// What perror writes, into report or to the error stream (through its writer, which a window drawn
// on the terminal may take into its drawing).
void report_error(const std::string& path, std::string* report) {
  const int error = errno;
  std::string text = path + ": " + std::strerror(error) + "\n";
  if (!report) return queue_error_text(std::move(text));
  *report += text;
}

}  // namespace

std::string hash_file(const std::string& path, bool read_ahead, std::string* report) {
  std::unique_ptr<std::FILE, FileCloser> f(platform::open_file(path, "rb"));
  if (!f) {
    report_error(path, report);
    return {};
  }
  std::setvbuf(f.get(), nullptr, _IONBF, 0);  // our own buffers are the only ones
  if (std::fseek(f.get(), 0, SEEK_END) != 0) return {};
  const long long size = ftello(f.get());
  // The size is a 32-bit signed byte count: 2 GiB or more cannot be hashed.
  if (size < 0 || size > 0x7FFFFFFFLL) return {};
  std::rewind(f.get());

  Murmur3Stream hash(0);
  const auto length = static_cast<std::size_t>(size);
  bool complete;
  try {
    complete = read_ahead && length >= read_ahead_from ? hash_with_read_ahead(f.get(), length, hash)
                                                       : hash_serially(f.get(), length, hash);
  } catch (const std::system_error&) {  // no second thread to be had
    std::rewind(f.get());
    hash = Murmur3Stream(0);
    complete = hash_serially(f.get(), length, hash);
  }
  if (!complete) {
    if (std::ferror(f.get())) report_error(path, report);
    return {};
  }
  return hash_text(hash.finish());
}

std::string hash_text(std::uint32_t value) {
  char text[16];
  std::snprintf(text, sizeof text, "%08lX", static_cast<unsigned long>(value));
  return text;
}
