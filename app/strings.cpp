#include "app/strings.h"

#include "app/controls.h"

namespace {

struct StringEntry {
  unsigned id;
  const char* text;
};

constexpr StringEntry string_table[] = {
    {string_id::sockets_failed, "Windows sockets initialization failed."},
    {control::windowed, "Run the Game in a window"},
    {control::double_size, "Doubles the size of the window"},
    {control::refresh, "Revalidate and update all outdated files"},
    {control::fix_dll, "Fix the missing .dll files error"},
};

}  // namespace

std::optional<std::string> load_string(unsigned id) {
  for (const StringEntry& entry : string_table)
    if (entry.id == id) return entry.text;
  return std::nullopt;
}
