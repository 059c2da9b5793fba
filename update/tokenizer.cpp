#include "update/tokenizer.h"

#include <cstring>

namespace {
constexpr unsigned char plain = 0, delimiter = 1, carriage_return = 2;
}

CStrTok_2::CStrTok_2(const char* text_in, const char* delimiters_in)
    : text(text_in), delimiters(delimiters_in), length(static_cast<std::int32_t>(std::strlen(text_in))) {
  token[0] = '\0';
  if (delimiters[0] != '\0' && delimiters[1] == '\0' && delimiters[0] != '\r') {
    // One delimiter (lines, fields): the scan uses memchr and needs no table. Manifests make one
    // such tokenizer per row, so this matters.
    single_delimiter = delimiters[0];
    return;
  }
  std::memset(char_class, plain, sizeof char_class);
  for (const char* d = delimiters; *d; ++d) char_class[static_cast<unsigned char>(*d)] = delimiter;
  char_class[0] = delimiter;
  if (char_class[static_cast<unsigned char>('\r')] == plain)
    char_class[static_cast<unsigned char>('\r')] = carriage_return;
}

// A zero byte, a CR directly followed by LF, or a delimiter.
bool CStrTok_2::separator_at(std::int32_t pos) const {
  const char ch = text[pos];
  const bool crlf = ch == '\r' && pos <= length - 2 && text[pos + 1] == '\n';
  if (single_delimiter != '\0') return ch == single_delimiter || ch == '\0' || crlf;
  return char_class[static_cast<unsigned char>(ch)] == delimiter || crlf;
}

const char* CStrTok_2::next_token() {
  // Locals keep the scan in registers; the compiler cannot tell that token never aliases them.
  const char* const t = text;
  const std::int32_t len = length;
  const std::int32_t start = position;
  std::int32_t pos = start;
  if (single_delimiter != '\0') {
    // Lines and fields have one delimiter: let memchr find it, then look for a CR LF before it.
    const void* d = std::memchr(t + pos, single_delimiter, static_cast<std::size_t>(len - pos));
    const std::int32_t end = d ? static_cast<std::int32_t>(static_cast<const char*>(d) - t) : len;
    while (pos < end) {
      const void* cr = std::memchr(t + pos, '\r', static_cast<std::size_t>(end - pos));
      if (!cr) {
        pos = end;
        break;
      }
      pos = static_cast<std::int32_t>(static_cast<const char*>(cr) - t);
      if (pos <= len - 2 && t[pos + 1] == '\n') break;
      ++pos;
    }
  } else {
    for (; pos < len; ++pos) {
      const unsigned char c = char_class[static_cast<unsigned char>(t[pos])];
      if (c == delimiter || (c == carriage_return && pos <= len - 2 && t[pos + 1] == '\n')) break;
    }
  }
  const std::int32_t n = pos - start < 255 ? pos - start : 255;
  std::memcpy(token, t + start, static_cast<std::size_t>(n));
  token[n] = '\0';
  token_length = n;
  position = pos;
  if (pos < len) {
    // The first look always happens; the last character of the text is never skipped here.
    bool stopped = false;
    do {
      if (separator_at(position))
        ++position;
      else
        stopped = true;
    } while (!stopped && position < length - 1);
    return token;
  }
  return token_length ? token : nullptr;
}
