#pragma once
// Reads last_conn.log back as the texts of its entries, without the "[HH:MM:SS] " stamps.
#include <regex>
#include <sstream>
#include <string>
#include <vector>

#include "net/connection_log.h"
#include "platform/file_system.h"
#include "support/temp_folder.h"

inline std::vector<std::string> log_entries() {
  std::vector<std::string> out;
  const std::string raw =
      read_bytes(path_of(platform::native_path(ConnectionLog::connection_log_path().text())));
  static const std::regex stamp(R"(^\[(\d\d:\d\d:\d\d)?\] )");
  std::istringstream in(raw);
  std::string line;
  while (std::getline(in, line)) {
    if (!line.empty() && line.back() == '\r') line.pop_back();
    std::smatch m;
    if (std::regex_search(line, m, stamp))
      out.push_back(m.suffix());
    else if (!out.empty())
      out.back() += "\n" + line;  // continuation line of the entry before
  }
  return out;
}

// Starts the log anew so a test sees only its own entries.
inline void clear_log() { ConnectionLog::log_line("test", true); }

inline std::vector<std::string> log_entries_after_clear() {
  auto all = log_entries();
  if (!all.empty() && all.front() == "test") all.erase(all.begin());
  return all;
}
