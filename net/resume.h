#pragma once
// Archive transfers that survive: the bytes of a cut transfer stay in a partial file beside the
// archive (partial_download_path) and the next try, in this run or at the next start, asks only for
// the rest with a range request. The rest is taken only when the host answers 206 with a
// Content-Range that starts where the kept bytes end and ends at the length it gave before, and with
// the same validator (ETag, or Last-Modified) that it gave for the kept bytes, which is sent as
// If-Range; anything else starts from zero. Transient failures are tried again on the same host.
#include <curl/curl.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <deque>
#include <functional>
#include <string>
#include <utility>

#include "common/transfer_meter.h"

struct ArchiveTransfer {
  std::string transfer_path;  // below the base URL, "/" separators
  std::string local_path;     // the archive in the game folder
  std::uint64_t max_bytes = ~std::uint64_t{0};
  // The file's share of the meter (its row's size), and how much of it was counted so far; file is
  // the meter's name for it, which the file bar may follow.
  TransferMeter* meter = nullptr;
  std::uint64_t weight = 0;
  std::int64_t counted = 0;
  TransferMeter::FileId file = 0;
  // Incremented by the connections this transfer had to open (a kept-alive one is not counted).
  std::atomic<std::uint64_t>* connections_opened = nullptr;
  // Set when the window closes: the transfer ends at the next progress call, with no further try.
  const std::atomic<bool>* stop = nullptr;
  // When set, an archive that starts from zero and whose bound (max_bytes) is at most memory_limit
  // comes into this buffer instead of a partial file: a small archive then costs the disk nothing
  // but its unpacked file. A cut leaves its bytes in the partial file all the same, to go on from; only
  // a launcher that is killed loses them, at most memory_limit bytes.
  std::string* memory = nullptr;
  std::uint64_t memory_limit = 0;
};

struct ArchiveFetch {
  bool ok = false;
  bool local_failure = false;  // the partial file or the archive could not be written here
  bool too_large = false;
  bool transient = false;  // worth another try on the same host
  // Nothing came for the low-speed period (or no connection in the connect timeout): the host
  // accepted and then went quiet. Not tried again at once: that costs a whole period each time.
  bool stalled = false;
  std::string error;  // the library's words, " (http N)" when a status came
  std::int32_t http_code = 0;
  std::uint64_t kept = 0;      // bytes of an earlier try the last try went on from (0: from zero)
  std::uint64_t received = 0;  // bytes the last try received
  int tries = 0;
  bool in_memory = false;  // on success the archive is in the transfer's memory, not at local_path
};

// One request for the archive from base_url, going on from a partial file when there is a fitting
// one. On success the archive lies at local_path (or in memory, see ArchiveTransfer) and the partial
// files are gone. On failure the
// partial file stays when the host gave a validator for its bytes; otherwise nothing is left.
ArchiveFetch fetch_archive_once(const std::string& base_url, ArchiveTransfer& transfer, CURL* handle);

// fetch_archive_once, tried again after a transient failure (TransferSettings::retries, pauses from
// first_retry_pause_ms doubling) unless stop is set meanwhile; a stall ends it at once, the caller
// deciding whether the host is worth another period. note gets a line for each try that failed.
ArchiveFetch fetch_archive(const std::string& base_url, ArchiveTransfer& transfer, CURL* handle,
                           const std::atomic<bool>& stop,
                           const std::function<void(const std::string&)>& note);

// The low-speed rule of a transfer (fewer than limit bytes a second over a whole period ends it),
// counted over exactly the last period. libcurl's own check averages the speed over its last few
// seconds, so the bytes of a burst just before a host went quiet put it off by up to five seconds
// more. Marks are taken four times a second.
class LowSpeedWatch {
 public:
  LowSpeedWatch(long limit, long period_s) : limit_(limit), period_(std::chrono::seconds(period_s)) {}
  // received: the bytes of the transfer so far. True once fewer than limit × period came in the
  // last period.
  bool too_slow(std::chrono::steady_clock::time_point now, std::uint64_t received);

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
