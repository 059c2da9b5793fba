#include "platform/system_info.h"

#include <thread>

namespace platform {

unsigned hardware_threads() { return std::thread::hardware_concurrency(); }

bool local_time(std::time_t t, std::tm& out) { return ::localtime_r(&t, &out) != nullptr; }

bool is_windows_xp() { return false; }

std::string windows_folder() { return {}; }

bool init_sockets() { return true; }

int last_socket_error() { return 0; }

}  // namespace platform
