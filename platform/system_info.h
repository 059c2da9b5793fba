#pragma once
#include <ctime>

namespace platform {
// Number of hardware threads; 0 when the system does not say.
unsigned hardware_threads();
// Local broken-down time of t; false when the system cannot give one.
bool local_time(std::time_t t, std::tm& out);
// True only on Windows XP (major version 5, minor 1 or 2).
bool is_windows_xp();
}  // namespace platform
