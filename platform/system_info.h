#pragma once
#include <ctime>
#include <string>

namespace platform {
// Number of hardware threads; 0 when the system does not say.
unsigned hardware_threads();
// Local broken-down time of t; false when the system cannot give one.
bool local_time(std::time_t t, std::tm& out);
// True only on Windows XP (major version 5, minor 1 or 2).
bool is_windows_xp();
// The system's Windows folder; empty where there is none.
std::string windows_folder();
// Starts the sockets library (Windows Sockets 1.1); true on success.
bool init_sockets();
// The last sockets error of the calling thread (0 where the system has no such value).
int last_socket_error();
}  // namespace platform
