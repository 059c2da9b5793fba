#include "platform/system_info.h"

#include <thread>

namespace platform {

unsigned hardware_threads() { return std::thread::hardware_concurrency(); }

bool local_time(std::time_t t, std::tm& out) { return ::localtime_r(&t, &out) != nullptr; }

bool is_windows_xp() { return false; }

}  // namespace platform
