#include "app/strings.h"

#include "app/controls.h"

std::optional<std::string> load_string(unsigned id) {
  switch (id) {
    case string_id::sockets_failed:
      return "Windows sockets initialization failed.";
    case control::windowed:
      return "Run the Game in a window";
    case control::double_size:
      return "Doubles the size of the window";
    case control::refresh:
      return "Revalidate and update all outdated files";
    case control::fix_dll:
      return "Fix the missing .dll files error";
    default:
      return std::nullopt;
  }
}
