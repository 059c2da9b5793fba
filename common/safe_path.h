#pragma once
#include "common/file_path.h"

// True when a path from outside (a manifest row, a download target) stays inside the game folder:
// not empty, not absolute, no drive or other ":" (which on Windows also names a data stream), no UNC
// share and no ".." component.
bool is_safe_relative_path(const FilePath& path);
