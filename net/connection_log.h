#pragma once
// last_conn.log beside the launcher: a plain record of the latest update check, for people who
// diagnose connection problems. Entries are "[HH:MM:SS] text"; the file is reopened for each one.
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "common/file_path.h"

namespace ConnectionLog {

// Fixed at first use: the launcher folder joined with "last_conn.log".
FilePath connection_log_path();
// Where a log beside the launcher in that folder goes ("last_conn.log" when the folder is empty).
FilePath log_path_in(const FilePath& launcher_folder);
// Places the log elsewhere (a test's own file, or none for a tool that reads manifests); only
// effective before the path's first use, and safe to call from any thread.
void set_path_before_first_use(const FilePath& path);

// Appends one entry (truncate: start the file anew). A log that cannot be opened drops the entry.
void log_line(const std::string& text, bool truncate = false);
// Starts the file with the diagnostics header; returns the number of hosts listed.
int write_log_header(std::int16_t installed_version, const std::vector<std::string>& hosts);
// A one-line text of at most length bytes: stops at NUL, CR and LF become "|", other bytes outside
// 0x20..0x7E become ".".
std::string printable_excerpt(const char* bytes, std::size_t length);

}  // namespace ConnectionLog

// Caption of the window and its message boxes, and title of the log header.
extern const char* const launcher_title;
