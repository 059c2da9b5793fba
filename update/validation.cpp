#include "update/validation.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <mutex>
#include <string>

#include "common/error_stream.h"
#include "common/safe_path.h"
#include "platform/file_system.h"
#include "platform/system_info.h"
#include "update/hash.h"

// The settings file keeps the low 16 bits of the version, so those are what agree after a complete
// update. A value the file held beyond 16 bits was never stored by the launcher (a hand-edited file):
// it stands for no version, and its low bits matching by chance must not skip the check.
bool reads_every_row(const ValidationPolicy& policy) {
  return policy.upd_version_wrapped ||
         static_cast<std::uint16_t>(policy.upd_version) != static_cast<std::uint16_t>(policy.launcher_ver) ||
         policy.refresh_requested;
}

namespace {

// The row's hash through the cache: taken from it when the file's facts still hold, otherwise read,
// and what was read is handed back for recording.
std::string cached_hash(const PatchEntry& row, const ValidationPolicy& policy,
                        std::optional<HashCache::Entry>& read, std::string* report) {
  const auto before = platform::file_facts(row.path.text());
  if (!before) return hash_file(row.path.text(), false, report);
  if (policy.trust_cache)
    if (auto hash = policy.cache->lookup(row.path.text(), *before)) return *hash;
  std::string hash = hash_file(row.path.text(), false, report);
  // A file that changed while it was read is not recorded.
  if (!hash.empty() && platform::file_facts(row.path.text()) == before)
    read = HashCache::Entry{*before, hash};
  return hash;
}

void check_row(PatchEntry& row, const ValidationPolicy& policy, std::optional<HashCache::Entry>& read,
               std::string* report = nullptr) {
  if (!is_safe_relative_path(row.path)) {
    row.valid = false;
    return;
  }
  const bool fast_path = !reads_every_row(policy);
  if (fast_path && std::none_of(policy.important_files.begin(), policy.important_files.end(),
                                [&](const FilePath& f) { return row.path.equals(f); })) {
    row.valid = true;
    return;
  }
  // The pool keeps every processor busy with files already: no thread of its own per file. The fast
  // path reads its few files one after another, and lets a second thread read ahead.
  const std::string result =
      policy.cache ? cached_hash(row, policy, read, report) : hash_file(row.path.text(), fast_path, report);
  row.valid = result == row.expected_hash;
}

}  // namespace

void validate_row(PatchEntry& row, const ValidationPolicy& policy) {
  std::optional<HashCache::Entry> read;
  check_row(row, policy, read);
}

namespace {

// What the display shows while the rows are checked. Rows that are not read take well under a
// microsecond each; a display update for every one of a hundred thousand would cost more than the rows.
// The first and the last row are always shown, the others when the display has gone without news for a
// while. On the fast path the clock is looked at for every so many rows only.
class ValidationProgress {
 public:
  ValidationProgress(const std::vector<PatchEntry>& rows, bool fast_path, DisplayChannels& display,
                     std::mutex& progress_lock)
      : display_(display),
        progress_lock_(progress_lock),
        count_(static_cast<std::uint32_t>(rows.size())),
        of_rows_("/" + std::to_string(count_) + ")"),
        clock_stride_(fast_path ? 256 : 1) {
    std::uint32_t total32 = 0;
    for (const auto& r : rows) total32 += r.size;  // wraps like the 32-bit sum it is
    total_ = total32;
  }

  // The row is the n-th to be started.
  void starting(std::int32_t n, const PatchEntry& row) {
    const bool first_or_last = n == 1 || static_cast<std::uint32_t>(n) == count_;
    std::int64_t now_ns = 0;
    if (first_or_last || static_cast<std::uint32_t>(n) % clock_stride_ == 0)
      now_ns = std::chrono::duration_cast<std::chrono::nanoseconds>(
                   std::chrono::steady_clock::now().time_since_epoch())
                   .count();
    if (!first_or_last && (now_ns == 0 || now_ns - last_shown_ns_.load() < display_interval_ns)) return;
    last_shown_ns_.store(now_ns);
    std::lock_guard lock(progress_lock_);
    display_.set_status(control::status_line, "Validating files (" + std::to_string(n) + of_rows_);
    display_.set_status(control::detail_line, row.path.text());
    const float denominator = total_ == 0 ? 1.0f : static_cast<float>(total_);
    // The total is a 32-bit sum and may have wrapped below the bytes done; the control clamps at
    // 1000 anyway, and clamping first keeps the conversion defined.
    const double share = static_cast<float>(done_.load()) / denominator * 1000.0;
    const int position = static_cast<int>(std::min(share, 1000.0));
    display_.set_bar(control::overall_bar, position);
  }
  void finished(const PatchEntry& row) { done_.fetch_add(row.size); }

 private:
  static constexpr std::int64_t display_interval_ns = 20'000'000;
  DisplayChannels& display_;
  std::mutex& progress_lock_;
  const std::uint32_t count_;
  const std::string of_rows_;
  const std::uint32_t clock_stride_;
  std::uint64_t total_ = 0;
  std::atomic<std::uint64_t> done_{0};
  std::atomic<std::int64_t> last_shown_ns_{0};
};

}  // namespace

void validate_files(std::vector<PatchEntry>& rows, const ValidationPolicy& policy, DisplayChannels& display,
                    std::mutex& progress_lock, const std::atomic<bool>* stop) {
  std::atomic<std::int32_t> started{0};
  const auto count = static_cast<std::uint32_t>(rows.size());
  std::vector<std::optional<HashCache::Entry>> read(policy.cache ? count : 0);
  // The system's reports on files that cannot be read (every file of an empty folder) go to the
  // standard error stream together at the end: one write instead of several calls for each, and from
  // a thread of its own, so a slow terminal holds up nothing.
  std::mutex reports_lock;
  std::string reports;

  // On the fast path most rows are a path check of well under a microsecond: the rows stay on this
  // thread, where handing them out to a pool would cost more than checking them.
  const bool fast_path = !reads_every_row(policy);
  ValidationProgress progress(rows, fast_path, display, progress_lock);
  auto validate_one = [&](std::uint32_t i) {
    if (stop && stop->load()) return;
    PatchEntry& row = rows[i];
    progress.starting(started.fetch_add(1) + 1, row);
    std::optional<HashCache::Entry> unused;
    std::string report;
    check_row(row, policy, policy.cache ? read[i] : unused, &report);
    if (!report.empty()) {
      std::lock_guard lock(reports_lock);
      reports += report;
    }
    progress.finished(row);
  };
  if (fast_path) {
    for (std::uint32_t i = 0; i < count; ++i) validate_one(i);
  } else {
    parallel_for(count, validate_one);
  }
  queue_error_text(std::move(reports));
  if (policy.cache) {
    const std::int64_t now = platform::file_clock_now();
    for (std::uint32_t i = 0; i < count; ++i)
      if (read[i]) policy.cache->record(rows[i].path.text(), *read[i], now);
  }

  display.set_status(control::status_line, "");
  display.set_status(control::detail_line, "");
}
