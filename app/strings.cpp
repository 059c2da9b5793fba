#include "app/strings.h"

std::optional<std::string> load_string(unsigned id) {
  switch (id) {
    case 103:
      return "Windows sockets initialization failed.";
    case 1005:
      return "Run the Game in a window";
    case 1006:
      return "Doubles the size of the window";
    case 1027:
      return "Revalidate and update all outdated files";
    case 1028:
      return "Fix the missing .dll files error";
    default:
      return std::nullopt;
  }
}
