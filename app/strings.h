#pragma once
// Texts the window shows, by the numbers under which the resources keep them.
#include <optional>
#include <string>

// The string-table text with that id, or nothing.
std::optional<std::string> load_string(unsigned id);
