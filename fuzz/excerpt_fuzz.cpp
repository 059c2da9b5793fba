// printable_excerpt on arbitrary bytes: one printable line, never longer than asked for.
#include <cstdlib>
#include <cstring>

#include "net/connection_log.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::size_t length = size ? data[0] : 0;
  const char* bytes = reinterpret_cast<const char*>(data);
  const std::string out = ConnectionLog::printable_excerpt(bytes, std::min(length, size));
  if (out.size() > length || out.size() > size) std::abort();
  for (char c : out)
    if (c < 0x20 || c > 0x7E) std::abort();
  if (std::memchr(bytes, 0, out.size())) std::abort();  // copying stops at the first NUL
  return 0;
}
