#pragma once
// What went wrong in an update run, in one vocabulary. Whose fault it was decides how a run ends: a
// fault of the host leaves the game playable with the files the player has (OFFLINE), a fault of
// this computer needs the player (FAILED). problem_text is the one place that words a problem.
#include <cstdint>
#include <string>

enum class Fault : std::uint8_t {
  none,
  // The host's.
  no_host,           // no host answered the probe
  transfer,          // connection, timeout, an HTTP error status, a body cut short
  too_large,         // a body larger than what it can legitimately be
  invalid_manifest,  // Patch.txt is not a manifest the launcher can use
  row_refused,       // a manifest row names a path the launcher will not write
  bad_archive,       // not a zip archive, or a damaged or unreadable member
  wrong_content,     // the archive lacks the file, or its size or hash is not the row's
  unverified,        // a signed build: the update or a file is not what the publisher signed
  // Not the host's, but the game stays playable: the new launcher could not take the old one's
  // place at the last start, which told the player why; this start leaves the launcher as it is.
  launcher_kept,
  // This computer's.
  system,     // a file could not be created, written or put in place
  no_handle,  // a transfer handle could not be made
  no_thread,  // the system gave no thread for the run
};

enum class Outcome : std::uint8_t { ready, offline, failed, self_update };

struct RunProblem {
  Fault fault = Fault::none;
  std::string file;      // the file it concerns, as the manifest or the host names it; may be empty
  std::string host;      // the base URL it came from; may be empty
  std::string detail;    // the library's or the system's own words
  int library_code = 0;  // libcurl's code when the library failed the transfer (CURLcode), else 0
};

bool is_host_fault(Fault fault);
// The problem as the player and the log read it: the file, what went wrong, the system's or the
// library's words, and the host.
std::string problem_text(const RunProblem& problem);

// How a run ended and, unless it ended READY or SELF_UPDATE, the first problem that decided it.
struct RunResult {
  Outcome outcome = Outcome::ready;
  RunProblem problem;
};
