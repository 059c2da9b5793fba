#pragma once
// The words of a publishing tool's failure, for test messages and checks; empty when it went through.
// And the check that an operation was refused for the expected reason.
#include <gtest/gtest.h>

#include <string>

#include "publish/errors.h"

template <typename T>
std::string words_of(const Result<T, publish::Error>& result) {
  return result ? std::string() : result.error().words;
}

// A failure of the given kind whose words hold words; the message says what came instead.
template <typename T>
::testing::AssertionResult refused_with(const Result<T, publish::Error>& result, publish::ErrorKind kind,
                                        const std::string& words) {
  if (result) return ::testing::AssertionFailure() << "went through; expected a refusal saying " << words;
  if (result.error().kind != kind)
    return ::testing::AssertionFailure() << "failed of another kind: " << result.error().words;
  if (result.error().words.find(words) == std::string::npos)
    return ::testing::AssertionFailure() << "says " << result.error().words << "; expected " << words;
  return ::testing::AssertionSuccess();
}
