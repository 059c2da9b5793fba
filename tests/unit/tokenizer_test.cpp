#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "update/tokenizer.h"

namespace {

// Every token until the end; an empty token is shown as "" and the end is not listed.
std::vector<std::string> tokens(const std::string& text, const char* delimiters) {
  CStrTok_2 t(text.c_str(), delimiters);
  std::vector<std::string> out;
  while (const char* tok = t.next_token()) out.push_back(tok);
  return out;
}

using V = std::vector<std::string>;

TEST(Tokenizer, SplitsAtDelimitersRunsAndCrLf) {
  struct Case {
    const char* text;
    const char* delimiters;
    V expected;
  } cases[] = {
      {"a*b*c", "*", {"a", "b", "c"}},
      {"a**b", "*", {"a", "b"}},      // a run counts as one separator
      {"*a*b", "*", {"", "a", "b"}},  // a leading separator gives one empty token
      {"a*b*", "*", {"a", "b"}},
      {"a*b**", "*", {"a", "b", ""}},        // the last character is never skipped by the run
      {"one\r\ntwo", "\n", {"one", "two"}},  // CR LF separates even when only LF is a delimiter
      {"one\rtwo", "\n", {"one\rtwo"}},      // a lone CR is text
      {"one\r\n\r\ntwo", "\n", {"one", "two"}},
      {"\nrest", "\n", {"", "rest"}},
      {"", "\n", {}},
      {"run_windowed = 1", "= \t\n", {"run_windowed", "1"}},
      {"run_windowed\t=\t1\n", "= \t\n", {"run_windowed", "1"}},
      {"k=v\n\n", "= \t\n", {"k", "v", ""}},
  };
  for (const auto& c : cases) EXPECT_EQ(tokens(c.text, c.delimiters), c.expected) << '"' << c.text << '"';
}

TEST(Tokenizer, KeepsTheFirst255CharactersOfALongToken) {
  const std::string long_line(300, 'x');
  const V got = tokens(long_line + "\nnext", "\n");
  ASSERT_EQ(got.size(), 2u);
  EXPECT_EQ(got[0], std::string(255, 'x'));
  EXPECT_EQ(got[1], "next");
}

TEST(Tokenizer, TokenIsOverwrittenAndClearedBetweenCalls) {
  CStrTok_2 t("longer*ab", "*");
  EXPECT_STREQ(t.next_token(), "longer");
  EXPECT_STREQ(t.next_token(), "ab") << "no characters of the longer token may remain";
  EXPECT_EQ(t.next_token(), nullptr);
  EXPECT_EQ(t.next_token(), nullptr);
}

}  // namespace
