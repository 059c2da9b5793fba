#include "update/validation.h"

#include <algorithm>
#include <atomic>
#include <string>

#include "common/safe_path.h"
#include "platform/system_info.h"
#include "update/hash.h"

void validate_row(PatchEntry& row, const ValidationPolicy& policy) {
  if (!is_safe_relative_path(row.path)) {
    row.valid = false;
    return;
  }
  std::string result = row.expected_hash;
  const bool fast_path =
      static_cast<std::uint16_t>(policy.upd_version) == static_cast<std::uint16_t>(policy.launcher_ver) &&
      !policy.refresh_requested;
  bool hash = true;
  if (fast_path) {
    hash = std::any_of(policy.important_files.begin(), policy.important_files.end(),
                       [&](const FilePath& f) { return row.path.equals(f); });
  }
  if (hash) result = hash_file(row.path.text());
  row.valid = result == row.expected_hash;
}

void validate_files(std::vector<PatchEntry>& rows, const ValidationPolicy& policy, DisplayChannels& display,
                    std::mutex& progress_lock, const std::atomic<bool>* stop) {
  std::uint32_t total32 = 0;
  for (const auto& r : rows) total32 += r.size;  // wraps like the 32-bit sum it is
  const std::uint64_t total = total32;
  std::atomic<std::int32_t> started{0};
  std::atomic<std::uint64_t> done{0};
  const auto count = static_cast<std::uint32_t>(rows.size());
  const std::string of_rows = "/" + std::to_string(count) + ")";

  parallel_for(count, [&](std::uint32_t i) {
    if (stop && stop->load()) return;
    PatchEntry& row = rows[i];
    const std::int32_t n = started.fetch_add(1) + 1;
    {
      std::lock_guard lock(progress_lock);
      display.set_status(control::status_line, "Validating files (" + std::to_string(n) + of_rows);
      display.set_status(control::detail_line, row.path.text());
      const float denominator = total == 0 ? 1.0f : static_cast<float>(total);
      // The total is a 32-bit sum and may have wrapped below the bytes done; the control clamps at
      // 1000 anyway, and clamping first keeps the conversion defined.
      const double share = static_cast<float>(done.load()) / denominator * 1000.0;
      const int position = static_cast<int>(std::min(share, 1000.0));
      display.set_bar(control::overall_bar, position);
    }
    validate_row(row, policy);
    done.fetch_add(row.size);
  });

  display.set_status(control::status_line, "");
  display.set_status(control::detail_line, "");
}
