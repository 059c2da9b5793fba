#include "platform/temporary_name.h"

#include <random>

#include "platform/file_system.h"

namespace platform {
namespace {

constexpr std::string_view prefix = "~ravenmoor-";
constexpr std::string_view suffix = ".tmp";
constexpr std::size_t digit_count = 12;

bool is_lower_hex(char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); }

}  // namespace

std::string new_temporary_name() {
  thread_local std::mt19937_64 random{std::random_device{}()};
  static const char digits[] = "0123456789abcdef";
  std::string name(prefix);
  for (std::uint64_t r = random(), i = 0; i < digit_count; ++i, r >>= 4) name += digits[r & 15];
  name += suffix;
  return name;
}

bool is_own_temporary_name(std::string_view file_name) {
  if (file_name.size() != prefix.size() + digit_count + suffix.size()) return false;
  if (!file_name.starts_with(prefix) || !file_name.ends_with(suffix)) return false;
  for (std::size_t i = prefix.size(); i < prefix.size() + digit_count; ++i) {
    if (!is_lower_hex(file_name[i])) return false;
  }
  return true;
}

}  // namespace platform
