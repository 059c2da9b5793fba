#pragma once
#include <string>

// The help page on the game's web site about missing runtime libraries.
std::string dll_help_address();
// Opens the page in the player's browser; every failure is silent.
void open_dll_help();
// The fallback command built from a registered browser command (the "%1" placeholder cut away) and
// the address; empty when it would not fit the 520-character command buffer.
std::string browser_command_line(const std::string& registered_command, const std::string& address);
