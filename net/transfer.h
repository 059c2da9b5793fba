#pragma once
// Every request of the launcher: the one-byte probe of a host and the download of one file.

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "common/display.h"
#include "net/curl_library.h"

// Downloads reach the disk in writes of this size, and libcurl hands bodies over in pieces of it.
inline constexpr std::size_t download_write_block = 256 * 1024;

struct ProbeResult {
  bool ok = false;
  std::string error;
  std::int32_t http_code = 0;
  std::string content_type;
  std::string ip;
  std::string effective_url;
  double elapsed_ms = 0;
  double length = 0;
};

struct DownloadResult {
  bool ok = false;
  bool local_failure = false;  // the file could not be created or written: this computer's fault
  bool too_large = false;      // the body went past the bound the caller gave
  std::string error;
  std::int32_t http_code = 0;
  std::string content_type;
  std::string effective_url;
};

// Knobs of the transfers. The defaults are the launcher's, which never changes them; tests shorten
// the waits and may hand in their own certificate authority or a failing handle factory (through
// tests/support/seams.h).
struct TransferSettings {
  long connect_timeout_s = 5;
  long probe_timeout_s = 8;
  long low_speed_limit = 512;  // bytes per second ...
  long low_speed_time_s = 30;  // ... for this long ends a download
  std::string ca_file;         // empty: the system's store
  // A transient failure of an archive's transfer (a cut or reset connection, a timeout, HTTP 5xx or
  // 429) is tried again on the same host this many times, after pauses that start here and double:
  // 1 s and 2 s, so at most 3 s of pauses per file and host before the next host is asked.
  int retries = 2;
  long first_retry_pause_ms = 1000;
  // Tests only: the race's order whatever the threads' timing. The hosts of probes_in_order answer in
  // that order, each probe starting once the one before it ended, none cut short by the winner, and
  // the race is decided only when they all ended. The probe of probe_after_decision begins only once
  // the race is decided without it, as a slow host's does, so it is cut short.
  std::vector<std::string> probes_in_order;
  std::string probe_after_decision;
  CURL* (*create_handle)() = new_transfer_handle;
};
const TransferSettings& transfer_settings();

// "?" + the product of two draws of 0..32767 from this thread's generator, seeded once per thread from
// the system's random source: keeps each request apart in caches, from one start to the next too.
std::string cache_busting_query();

// The probe ends early once winner_found or stop is set (either may be null).
ProbeResult probe_host(const std::string& base_url, const std::atomic<std::uint8_t>* winner_found,
                       const std::atomic<bool>* stop = nullptr);
// Fetches base URL + relative_path into a file created afresh under relative_path; a body of more
// than max_bytes is refused while it arrives, and a failed download leaves no file. Setting stop
// (may be null) ends the transfer within about a second, as a failure.
DownloadResult download_file(const std::string& base_url, const std::string& relative_path, CURL* handle,
                             DisplayChannels* progress_display, std::uint64_t max_bytes = ~std::uint64_t{0},
                             const std::atomic<bool>* stop = nullptr);

// What ends a probe early: the data of stop_when_found.
struct ProbeStop {
  const std::atomic<std::uint8_t>* winner_found;
  const std::atomic<bool>* stop;
};

// Options every request shares: the URL, errors for HTTP statuses of 400 and more, at most five
// redirects that stay on the web (http or https, never from https down to http), the connect timeout.
void common_options(CURL* handle, const std::string& url, const std::string& base_url);
// A text the library keeps for the last transfer, or empty.
std::string info_text(CURL* handle, CURLINFO what);

// Callbacks handed to libcurl.
std::size_t discard_body(char* data, std::size_t size, std::size_t count, void* user);
int stop_when_found(void* probe_stop, double, double, double, double);
int show_file_progress(void* context, double total, double now, double, double);
