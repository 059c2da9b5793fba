#pragma once
// The words of a publishing tool's failure, for test messages and checks; empty when it went through.
#include <string>

#include "publish/errors.h"

template <typename T>
std::string words_of(const Result<T, publish::Error>& result) {
  return result ? std::string() : result.error().words;
}
