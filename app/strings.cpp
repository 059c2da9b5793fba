#include "app/strings.h"

#include "app/controls.h"

namespace {

struct StringEntry {
  unsigned id;
  const char* text;
};

constexpr StringEntry string_table[] = {
    {string_id::sockets_failed, TEXT_SOCKETS_FAILED},
    {control::windowed, TIP_WINDOWED},
    {control::double_size, TIP_DOUBLE_SIZE},
    {control::refresh, TIP_REFRESH},
    {control::fix_dll, TIP_FIX_DLL},
};

}  // namespace

std::optional<std::string> load_string(unsigned id) {
  for (const StringEntry& entry : string_table)
    if (entry.id == id) return entry.text;
  return std::nullopt;
}
