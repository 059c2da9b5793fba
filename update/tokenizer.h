#pragma once
// Splits a text into tokens at delimiter characters and CR LF pairs. Runs of separators count as
// one; a token holds at most 255 characters (the rest of it is dropped).
#include <cstdint>

class CStrTok_2 {
 public:
  CStrTok_2(const char* text, const char* delimiters);
  virtual ~CStrTok_2() = default;
  CStrTok_2(const CStrTok_2&) = delete;
  CStrTok_2& operator=(const CStrTok_2&) = delete;

  // The next token (possibly empty), or nullptr at the end of the text. The token lives in the
  // tokenizer until the next call.
  const char* next_token();

 private:
  bool separator_at(std::int32_t pos) const;

  const char* text;
  const char* delimiters;
  char token[256];  // zero-terminated after token_length; what lies beyond is never read
  std::int32_t length;
  std::int32_t position = 0;
  std::int32_t token_length = 0;
  unsigned char char_class[256];  // filled only for several delimiters
  char single_delimiter = '\0';
};
