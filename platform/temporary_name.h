#pragma once
// Names of the launcher's own temporary files, made the same way on every system so that a start can
// tell the files a killed launcher left behind from everything else (is_own_temporary_name).
#include <string>

namespace platform {

// "~ravenmoor-" + 12 random lower-case hexadecimal digits + ".tmp".
std::string new_temporary_name();

}  // namespace platform
