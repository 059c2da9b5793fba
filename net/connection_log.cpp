/*
 * Writes the log one entry at a time, handing each to write_text_file as a finished line, so no
 * file handle is kept between entries. One once_flag covers both ways of fixing the path, and
 * log_line asks connection_log_path each time, so the first entry also settles where the log
 * lives. write_log_header has to run before the entries that should be kept, because its first
 * line starts the file anew.
 */
#include "net/connection_log.h"

#include <ctime>
#include <mutex>

#include "common/file_names.h"
#include "common/text_file.h"
#include "common/window_resources.h"
#include "net/build_hosts.h"
#include "net/curl_library.h"
#include "platform/system_info.h"

const char* const launcher_title = LAUNCHER_CAPTION;

namespace ConnectionLog {
namespace {

// Written once, under the flag, by whichever comes first: the first use or a program that names its
// own place for the log; read only after that.
std::once_flag path_once;
FilePath log_path;

// Gives empty text when the local time cannot be had or the result does not fit buf; an entry then
// begins with "[] ".
std::string now_text(const char* format) {
  std::tm tm{};
  if (!platform::local_time(std::time(nullptr), tm)) return {};
  char buf[64];
  const std::size_t n = std::strftime(buf, sizeof buf, format, &tm);
  return std::string(buf, n);
}

}  // namespace

// Once the path is fixed, a later call is ignored without a sign. call_once also makes a thread
// that arrives meanwhile wait until log_path is assigned.
void set_path_before_first_use(const FilePath& path) {
  std::call_once(path_once, [&] { log_path = path; });
}

FilePath log_path_in(const FilePath& folder) {
  return folder.empty() ? FilePath(connection_log_file) : FilePath::joined(folder, connection_log_file);
}

FilePath connection_log_path() {
  std::call_once(path_once, [] { log_path = log_path_in(launcher_folder()); });
  return log_path;
}

void log_line(const std::string& text, bool truncate) {
  // A log that cannot be written costs the player nothing but the log.
  static_cast<void>(write_text_file(connection_log_path().text(),
                                    "[" + now_text("%H:%M:%S") + "] " + text + "\n", !truncate));
}

int write_log_header(std::int16_t installed_version, const std::vector<std::string>& hosts) {
  log_line(std::string("=== ") + launcher_title + " | " + now_text("%Y-%m-%d %H:%M:%S") + " ===", true);
  log_line(std::string("build: ") + build_label());
  log_line(std::string("curl: ") + curl_library().version());
  const curl_version_info_data* info = curl_library().version_info(CURLVERSION_NOW);
  // info is tested first, so a missing version record is logged as no ssl.
  const bool ssl = info && (info->features & CURL_VERSION_SSL);
  log_line(std::string("ssl: ") + (ssl ? "available" : "MISSING - https hosts cannot work"));
  const HostSwitches& s = build_switches;
  auto d = [](bool b) { return b ? "1" : "0"; };
  log_line(std::string("flags: only_ip=") + d(s.only_ip) + " only_main=" + d(s.only_main) +
           " only_main_and_zenith=" + d(s.only_main_and_zenith) + " only_quill=" + d(s.only_quill) +
           " ignore_conn_errors=" + d(s.ignore_conn_errors) + " simulate_failure=" + d(s.simulate_failure));
  log_line("dir: " + launcher_folder().text());
  log_line("log: " + connection_log_path().text());
  log_line("patch file: Patch.txt");
  log_line("installed version: " + std::to_string(installed_version));
  // Numbered from 1: hosts[0] is printed as host[1].
  for (std::size_t i = 0; i < hosts.size(); ++i) log_line("host[" + std::to_string(i + 1) + "]: " + hosts[i]);
  return static_cast<int>(hosts.size());
}

// For example "OK\r\n" followed by a tab becomes "OK||.": CR and LF each give their own bar.
std::string printable_excerpt(const char* bytes, std::size_t length) {
  std::string out;
  // The length is tested before the byte is read, so the buffer needs no NUL at its end.
  for (std::size_t i = 0; i < length && bytes[i] != '\0'; ++i) {
    const auto c = static_cast<unsigned char>(bytes[i]);
    if (c == '\r' || c == '\n')
      out += '|';
    else if (c >= 0x20 && c <= 0x7E)
      out += static_cast<char>(c);
    else
      out += '.';
  }
  return out;
}

}  // namespace ConnectionLog
