#pragma once
// The one way bytes come from a host: the race's probe, Patch.txt, the signed statement, every
// archive, and the publishing tool's audit all go through download(). What differs between them
// (where the body goes, a range, going on from kept bytes, tries after a transient failure, bounds,
// progress, what ends a transfer early) is an option of the request; the answer is a value.
//
// Going on from kept bytes (DownloadRequest::resume): the bytes of a cut transfer stay in a partial
// file beside the archive (partial_download_path) and the next try, in this run or at the next
// start, asks only for the rest with a range request. The rest is taken only when the host answers
// 206 with a Content-Range that starts where the kept bytes end and ends at the length it gave
// before, and with the same validator (ETag, or Last-Modified) that it gave for the kept bytes, which
// is sent as If-Range; anything else starts from zero.
#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <deque>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "common/display.h"
#include "common/transfer_meter.h"
#include "net/curl_library.h"
#include "net/run_problem.h"

// Downloads reach the disk in writes of this size, and libcurl hands bodies over in pieces of it.
inline constexpr std::size_t download_write_block = 256 * 1024;
// No limit on the bytes of a download.
inline constexpr std::uint64_t any_size = ~std::uint64_t{0};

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

// A share of the run's meter that one file's transfer moves: weight is the file's size, counted how
// much of it the transfer has added so far (kept across tries, so that a try that goes on from kept
// bytes does not count them twice).
struct MeterShare {
  TransferMeter* meter = nullptr;
  std::uint64_t weight = 0;
  std::int64_t counted = 0;
  TransferMeter::FileId file = 0;
  // The file's share follows held of length bytes of its archive.
  void follow(std::uint64_t held, std::uint64_t length);
  void forget();
  void complete();
};

// The bytes a 206 answer holds: first to last of a whole of length.
struct ContentRange {
  std::uint64_t first = 0, last = 0, length = 0;
};

struct DownloadRequest {
  std::string base_url;  // a host's base URL, ending in "/"
  std::string path;      // below the base URL, "/" separators
  bool cache_busting = true;

  // Where the body goes: a file of the game folder created afresh at local_path (a path under the
  // current folder; nothing else is ever written), the caller's open file, memory, or nowhere.
  std::string local_path;
  std::FILE* sink = nullptr;
  std::string* memory = nullptr;
  // With local_path and resume: an archive whose bound is at most memory_limit, or that the host
  // says is no larger, comes into memory instead of its partial file. A cut leaves its bytes in the
  // partial file all the same, to go on from.
  std::uint64_t memory_limit = 0;

  std::uint64_t max_bytes = any_size;  // a body of more is refused while it arrives
  std::string range;                   // "0-0": the first byte only (the probe)
  long timeout_s = 0;                  // 0: none; the low-speed rule ends a transfer gone quiet
  bool low_speed_rule = true;
  bool http_errors_fail = true;  // a status of 400 or more is a failure
  // Keep the bytes of a cut transfer beside local_path and go on from them (see above).
  bool resume = false;
  // Transient failures tried again on the same host (TransferSettings::retries, pauses from
  // first_retry_pause_ms doubling); note gets a line for each try that failed.
  bool retry = false;
  std::function<void(const std::string&)> note;
  // Set: no further try (the transfer under way goes on).
  const std::atomic<bool>* no_more_tries = nullptr;

  // Ends the transfer at the next progress call: the window closed, or a race was decided.
  const std::atomic<bool>* stop = nullptr;
  const std::atomic<std::uint8_t>* decided = nullptr;
  DisplayChannels* file_bar = nullptr;  // shows this transfer's progress on the file bar
  MeterShare* meter = nullptr;
  // Incremented by the connections this transfer had to open (a kept-alive one is not counted).
  std::atomic<std::uint64_t>* connections_opened = nullptr;
};

struct DownloadResult {
  // fault none on success; otherwise transfer, too_large (both the host's) or system (this
  // computer's), with the library's or the system's words and the libcurl code in the problem.
  RunProblem problem;
  bool ok() const { return problem.fault == Fault::none; }
  // The transfer was ended by the request's stop or decided flag, not by the host.
  bool cut_short = false;
  // Worth another try on the same host; stalled: nothing came for the low-speed period (or no
  // connection in the connect timeout), which is not tried again at once since each costs a period.
  bool transient = false;
  bool stalled = false;
  bool in_memory = false;  // the body is in the request's memory, not at local_path

  std::int32_t http_code = 0;
  std::string content_type, effective_url, ip;
  std::string validator;             // ETag, or Last-Modified, of the last answer
  std::int64_t content_length = -1;  // as the headers said; -1 when they did not
  // The whole file's length from a 206's Content-Range, when it gave one, and the range itself.
  std::optional<std::uint64_t> range_total;
  std::optional<ContentRange> content_range;
  double elapsed_ms = 0;
  std::uint64_t kept = 0;      // bytes of an earlier try the last try went on from (0: from zero)
  std::uint64_t received = 0;  // bytes the last try received
  int tries = 0;
};

[[nodiscard]] DownloadResult download(const DownloadRequest& request, CURL* handle);

// The launcher's probe of a host: the first byte of Patch.txt, within the probe time-out, ended
// early once decided or stop is set (either may be null). A web page is no patch manifest.
[[nodiscard]] DownloadResult probe_host(const std::string& base_url, const std::atomic<std::uint8_t>* decided,
                                        const std::atomic<bool>* stop = nullptr);
bool is_web_page(const std::string& content_type);

// A Content-Range value "bytes first-last/length"; nothing when it is not one, or not a range within
// its length.
std::optional<ContentRange> parse_content_range(std::string_view value);

// The low-speed rule of a transfer (fewer than limit bytes a second over a whole period ends it),
// counted over exactly the last period. libcurl's own check averages the speed over its last few
// seconds, so the bytes of a burst just before a host went quiet put it off by up to five seconds
// more. Marks are taken four times a second.
class LowSpeedWatch {
 public:
  LowSpeedWatch(long limit, long period_s) : limit_(limit), period_(std::chrono::seconds(period_s)) {}
  // received: the bytes of the transfer so far. True once fewer than limit × period came in the
  // last period.
  [[nodiscard]] bool too_slow(std::chrono::steady_clock::time_point now, std::uint64_t received);

 private:
  long limit_;
  std::chrono::steady_clock::duration period_;
  std::deque<std::pair<std::chrono::steady_clock::time_point, std::uint64_t>> marks_;  // oldest first
};

// Removes the partial file of an archive and its note.
void drop_partial_download(const std::string& archive);
// Whether this program has created a partial download or its note since it started. A start that
// found none in the game folder has only these to look for when it clears stale ones.
bool partial_downloads_created();
// True when the failure is one a second try may not meet: a cut or reset connection, a timeout, or
// HTTP 5xx or 429.
bool is_transient_failure(CURLcode code, long http_code);
