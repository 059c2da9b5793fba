#pragma once
// Checks update hosts as a launcher sees them: the probe (a one-byte range request for Patch.txt with
// a cache-busting query, answered below 400 and not as a web page), Patch.txt equal to the local
// tree's (or, without one, to the newest the mirrors serve), every archive it names (and the local
// tree's signed statements of its version) present with the expected size (a "bytes=0-0" range request: the
// total of Content-Range), the query string ignored and byte ranges served, which resuming a download needs.
// A deep audit also fetches every archive whole and checks it with the launcher's own extraction
// check: the member that is the row's file, of the row's size and hash, and of the SHA-256 the host's
// signed statement names where it serves one; the statement's bytes must be the local tree's.
// Every file of at least the chunked size must have its chunk index beside its archive, and the index
// must be of the row's file (and, where the mirror serves the local tree's Patch.txt, the local tree's
// bytes): a missing index is a missing file, one that does not match a damaged one.
#include <atomic>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "publish/errors.h"
#include "update/delta_settings.h"

namespace publish {

namespace fs = std::filesystem;

// What went wrong on one mirror, worst first; a mirror's verdict is its first problem.
enum class Problem {
  unreachable,        // the probe failed: no answer, an HTTP error, a timeout
  wrong_type,         // Patch.txt or an archive answered as a web page
  unreadable,         // Patch.txt is not a manifest the launcher can read
  stale,              // Patch.txt has an older launcher.ver than the reference
  differs,            // Patch.txt differs from the reference otherwise
  missing_archives,   // archives (or the local tree's statements) answered with an error
  wrong_size,         // archives or statements of another size than expected
  damaged_archives,   // (deep) archives that do not hold their row's file, or a statement of other bytes;
                      // or a large file's chunk index that is not of its row's file
  range_ignored,      // a range request was answered with the whole file
  query_not_ignored,  // Patch.txt with the launcher's query is not Patch.txt without it
};
[[nodiscard]] const char* problem_key(Problem p);  // "stale", "missing_archives", ... as --json writes them

struct MirrorReport {
  std::string url;  // base URL, ending in "/"
  std::vector<Problem> problems;
  std::vector<std::string> details;     // one text per problem, in the same order
  std::optional<std::int32_t> version;  // launcher.ver of its Patch.txt
  std::size_t archives = 0;             // archives checked
  std::size_t statements = 0;           // signed statements of the local tree's version checked
  std::size_t indexes = 0;              // chunk indexes of large files checked
  std::vector<std::string> missing;     // file names, with what the host answered
  std::vector<std::string> wrong_size;  // file names, with the sizes
  std::vector<std::string> damaged;     // (deep) file names, with what is wrong with them
  // What is not wrong yet but will be: a signed statement that expires soon, or has expired (launchers
  // then take no update from the host). Warnings do not take a mirror out of sync.
  std::vector<std::string> warnings;
  std::optional<std::int64_t> statement_expires;  // seconds since 1970, of its version's statement
  bool in_sync() const { return problems.empty(); }
};

struct AuditOptions {
  std::vector<std::string> urls;
  fs::path tree;      // the local tree to compare with; empty: compare the mirrors with each other
  unsigned jobs = 8;  // requests at once, over all mirrors
  // Every archive fetched whole (into a scratch folder, at most jobs at once) and its file checked.
  bool deep = false;
  // A host's signed statement that expires within this many days is warned of.
  int expiry_days = 7;
  std::uint64_t chunked_from = delta_min_bytes();  // rows of this size or more need a chunk index
  const std::atomic<bool>* cancel = nullptr;
};

struct AuditReport {
  bool ok = false;        // every mirror in sync
  std::string reference;  // "the local tree" or the URL whose Patch.txt the others are compared with
  std::optional<std::int32_t> reference_version;
  bool deep = false;                  // the archives' content was checked
  std::vector<MirrorReport> mirrors;  // in the order given
};

// Progress while an audit runs; calls come from worker threads, one at a time.
class AuditListener {
 public:
  virtual ~AuditListener() = default;
  virtual void progress(std::size_t /*requests_done*/, std::size_t /*requests_known*/) {}
  virtual void mirror_done(const MirrorReport&) {}
};

// Fails when the local tree cannot be read, or as interrupted.
Result<AuditReport, Error> audit(const AuditOptions& options, AuditListener* listener = nullptr);

// The report as a table for people, and as JSON for scripts (one mirror object per line).
[[nodiscard]] std::string audit_text(const AuditReport& report);
[[nodiscard]] std::string audit_json(const AuditReport& report);

}  // namespace publish
