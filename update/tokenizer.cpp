#include "update/tokenizer.h"

#include <cstring>

CStrTok_2::CStrTok_2(const char* text_in, const char* delimiters_in)
    : text(text_in),
      delimiters(delimiters_in),
      token{},
      length(static_cast<std::int32_t>(std::strlen(text_in))) {
  for (const char* d = delimiters; *d; ++d) delimiter_table[static_cast<unsigned char>(*d)] = true;
}

// A zero byte, a CR directly followed by LF, or a delimiter.
bool CStrTok_2::separator_at(std::int32_t pos) const {
  const char c = text[pos];
  const char next = pos > length - 2 ? '\0' : text[pos + 1];
  return c == '\0' || (c == '\r' && next == '\n') || delimiter_table[static_cast<unsigned char>(c)];
}

const char* CStrTok_2::next_token() {
  // Only the used part needs clearing: the token is always zero-terminated after its length.
  std::memset(token, 0, static_cast<std::size_t>(token_length) + 1);
  token_length = 0;
  while (position < length) {
    if (separator_at(position)) {
      bool stopped = false;
      do {
        if (separator_at(position))
          ++position;
        else
          stopped = true;
      } while (!stopped && position < length - 1);
      return token;
    }
    if (token_length < 255) token[token_length++] = text[position];
    ++position;
  }
  return token_length ? token : nullptr;
}
