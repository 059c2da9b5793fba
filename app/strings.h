#pragma once
// Texts the window shows, by the numbers under which the resources keep them.
#include <optional>
#include <string>

#include "common/window_resources.h"

// The one text of the string table that belongs to no control: the start-up's sockets message. The
// others are the tooltips, each under the id of its control.
namespace string_id {
constexpr unsigned sockets_failed = IDS_SOCKETS_FAILED;
}

// The string-table text with that id, or nothing.
std::optional<std::string> load_string(unsigned id);
