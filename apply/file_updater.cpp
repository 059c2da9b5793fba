
#include <algorithm>
#include <atomic>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <unordered_set>

#include "apply/chunk_delta.h"
#include "apply/extraction.h"
#include "apply/leftovers.h"
#include "apply/staged_files.h"
#include "apply/update_steps.h"
#include "apply/zip_archive.h"
#include "common/parallel.h"
#include "common/safe_path.h"
#include "common/system.h"
#include "net/connection_log.h"
#include "net/curl_library.h"
#include "net/transfers.h"
#include "platform/file_system.h"
#include "platform/process.h"
#include "platform/system_info.h"
#include "update/delta_settings.h"
#include "update/hash_cache.h"

namespace {

// Archives whose transfer bound is at most this come into memory instead of a partial file (see
// DownloadRequest::memory): most archives of a game are smaller, and they then cost the disk only their
// unpacked file. A closed window or a cut transfer still leaves their bytes to go on from; a launcher
// that is killed loses at most this much per thread.
constexpr std::uint64_t archive_memory_limit = 4 * 1024 * 1024;

// How a pending row stands to the other rows that name its file.
enum class Sharing : std::uint8_t {
  alone,
  same_as_earlier,  // an earlier pending row brings the same content to the same name
  case_variant,     // another row names the file in other letter case: one file on Windows
  other_content,    // another pending row brings other content to the same name
};

struct UpdaterShared {
  std::vector<PatchEntry*> pending;
  std::vector<Sharing> sharing;  // by pending index
  std::uint32_t pending_count = 0;
  std::atomic<std::uint32_t> next{0};
  std::atomic<std::uint32_t> completed{0};
  std::atomic<bool> failed{false};
  RunState* run = nullptr;
  const FileWork* work = nullptr;
  // Case-folded paths of every row, made the first time an archive carries more than its own file.
  std::once_flag row_paths_made;
  std::unordered_set<std::string> row_paths;
  // Lines for the connection log, which only the update thread writes.
  std::mutex notes_lock;
  std::vector<std::string> notes;
  // A signed update lands whole or not at all: each checked file waits in its temporary file, named
  // here, until every row is through.
  bool staging = false;
  std::mutex staged_lock;
  std::vector<StagedFile> staged;
  // Files put in place and checked in this run, for the hash record: the next check of the folder
  // need not read them again.
  std::mutex written_lock;
  std::vector<std::pair<std::string, HashCache::Entry>> written;
};

// The folder an archive lies in, rebuilt from its components; empty for the current folder.
FilePath folder_of(const FilePath& archive) {
  const auto parts = archive.components();  // last one first
  FilePath folder;
  for (std::size_t i = parts.size(); i-- > 1;) folder.join(parts[i]);
  return folder;
}

// Whether a member can land at target without destroying something of the game folder; when not,
// what is in the way: a file where the member needs a folder on its way, or a folder where it would
// put its file. Only the host's archive can ask for such a path; the player's folder is
// right as it is.
Check nothing_in_the_way(const FilePath& target) {
  const auto parts = target.components();  // last one first
  FilePath on_the_way;
  for (std::size_t i = parts.size(); i-- > 1;) {
    on_the_way.join(parts[i]);
    if (platform::entry_kind(on_the_way.text()) == platform::EntryKind::other)
      return failure(on_the_way.text() + " is a file");
  }
  if (platform::entry_kind(target.text()) == platform::EntryKind::folder)
    return failure(target.text() + " is a folder");
  return {};
}

// Records what a failed extraction says; false (and no new rows) when it was this computer's fault.
bool record_extraction(UpdaterShared& s, const ZipArchive& zip, ZipError e, const std::string& file) {
  if (record_extraction_failure(*s.run, s.run->base_url(), zip, e, file)) return true;
  s.failed.exchange(true);
  return false;
}

void note(UpdaterShared& s, std::string line) {
  std::lock_guard lock(s.notes_lock);
  if (s.notes.size() < 1000) s.notes.push_back(std::move(line));
}

// The row's file has just taken its name, checked against the row's hash as it was written.
void remember_written(UpdaterShared& s, const PatchEntry& row) {
  const auto facts = platform::file_facts(row.path.text());
  if (!facts || row.expected_hash.empty()) return;
  std::lock_guard lock(s.written_lock);
  s.written.emplace_back(row.path.text(), HashCache::Entry{*facts, row.expected_hash});
}

void record_written(UpdaterShared& s) {
  if (s.written.empty()) return;
  HashCache cache = HashCache::load(hash_cache_file_name);
  for (const auto& [path, entry] : s.written) cache.record_written(path, entry);
  if (!cache.save(hash_cache_file_name)) note(s, "files: the record of hashes could not be saved");
}

// Writes the members beside the row's own file, each whole or not at all, never over a file of
// another row (that file has its own archive and check), one of the launcher's own or the archive
// being read, and never through or over what else stands in the game folder. False when this
// computer failed.
bool extract_extra_members(UpdaterShared& s, ZipArchive& zip, std::int32_t own, const FilePath& destination,
                           const PatchEntry& row, const FilePath& archive) {
  std::call_once(s.row_paths_made, [&] {
    for (const auto& r : s.work->rows) s.row_paths.insert(fold_case(r.path.text()));
  });
  std::uint32_t written = 0;
  std::uint64_t budget = max_extra_member_bytes;
  for (std::int32_t i = 0; i < zip.item_count(); ++i) {
    if (i == own) continue;
    const auto item = zip.item(i);
    if (!item) {
      s.run->record({Fault::bad_archive, row.path.text(), s.run->base_url(), "an unreadable member"});
      continue;
    }
    const FilePath target = FilePath::joined(destination, FilePath(item->name));
    const std::string where = " of " + row.path.text() + "'s archive";
    if (s.row_paths.count(fold_case(target.text())) || is_launcher_owned(target.text()) ||
        is_partial_download(target.text()) || fold_case(target.text()) == fold_case(archive.text())) {
      note(s, "files: skipped the member " + item->name + where + ": it would replace " + target.text());
      continue;
    }
    if (const Check free = nothing_in_the_way(target); !free) {
      note(s, "files: skipped the member " + item->name + where + ": " + free.error());
      continue;
    }
    if (written == max_extra_members) {
      note(s, "files: skipped the member " + item->name + where + ": more than " +
                  std::to_string(max_extra_members) + " extra members");
      continue;
    }
    ZipCheck bound;
    bound.max_size = budget;
    const ZipOutcome r = zip.extract(i, target.text(), bound);
    if (!r) {
      if (!record_extraction(s, zip, r.error(), target.text())) return false;
      continue;
    }
    ++written;
    budget -= static_cast<std::uint64_t>(item->uncompressed_size);
  }
  return true;
}

// What the row's file must be before it takes its name: the row's size and hash, and in a signed update
// the statement's SHA-256 (refused when the statement does not name the file).
Result<ZipCheck, std::string> row_check(const FileWork& work, const PatchEntry& row) {
  ZipCheck check;
  check.max_size = row.size;
  check.size = row.size;
  check.hash = row.expected_hash;
  if (work.signed_content.active) {
    check.sha256 = work.signed_content.sha256_of(row.path);
    if (check.sha256.empty()) return failure(std::string("the signed statement does not name the file"));
    // The statement vouches for the bytes alone.
    check.member_times_and_attributes = false;
  }
  return check;
}

// A checked file waits in its temporary file until every file of the update is there. The temporary
// file lies beside the row's file; the journal names both from the game folder.
void stage(UpdaterShared& s, const PatchEntry& row, const std::string& temporary) {
  const std::string& path = row.path.text();
  const std::string folder = path.substr(0, path.find_last_of('\\') + 1);
  std::lock_guard lock(s.staged_lock);
  s.staged.push_back({folder + temporary.substr(temporary.find_last_of("\\/") + 1), path});
}

// Puts the archive's copy of the row's file in place once its size and hash are the row's, then the
// other members. When the archive is not the row's file, nothing of it is written and refused says
// why (the host's fault: another host may have a good copy). False when this computer failed, which
// ends the taking of new rows.
bool unpack_row(UpdaterShared& s, PatchEntry& row, const FilePath& archive, const std::string* held,
                const UpdateHost& host, std::optional<RunProblem>& refused) {
  const SignedContent& signed_content = s.work->signed_content;
  auto zip = held ? ZipArchive::open_memory(*held) : ZipArchive::open(archive.text());
  if (!zip) {
    refused = RunProblem{Fault::bad_archive, row.path.text(), host, "it is not a zip archive"};
    return true;
  }
  const FilePath destination = folder_of(archive);
  const std::int32_t own = find_member(*zip, destination, row.path);
  if (own < 0) {
    refused = RunProblem{Fault::wrong_content, row.path.text(), host,
                         "the archive holds no member named " + row.path.file_name().text()};
    return true;
  }
  Result<ZipCheck, std::string> check = row_check(*s.work, row);
  if (!check) {
    refused = RunProblem{Fault::unverified, row.path.text(), host, check.error()};
    return true;
  }
  std::string temporary;
  if (s.staging) check.value().staged = &temporary;
  const ZipOutcome r = zip->extract(own, row.path.text(), check.value());
  if (!r) {
    if (r.error() == ZipError::cannot_create || r.error() == ZipError::write_error)
      return record_extraction(s, *zip, r.error(), row.path.text());
    refused = extraction_problem(r.error(), row.path.text(), host);
    return true;
  }
  if (s.staging)
    stage(s, row, temporary);
  else
    remember_written(s, row);
  // A signed update writes only what its statement vouches for.
  if (signed_content.active) {
    for (std::int32_t i = 0; i < zip->item_count(); ++i)
      if (const auto item = zip->item(i); i != own && item)
        note(s, "files: skipped the member " + item->name + " of " + row.path.text() +
                    "'s archive: the signed statement does not name it");
    return true;
  }
  return extract_extra_members(s, *zip, own, destination, row, archive);
}

// The hosts a row's archive is asked of, in turn: those still in good standing, then (as a last
// resort, so that one damaged archive or one stall on a single host does not hold up every other
// file) those sent to the back. Only the first when the run does not fail over.
std::vector<UpdateHost> hosts_for_row(RunState& w) {
  std::vector<UpdateHost> hosts = w.file_hosts.usable();
  for (const UpdateHost& h : w.file_hosts.struck())
    if (std::find(hosts.begin(), hosts.end(), h) == hosts.end()) hosts.push_back(h);
  if (hosts.empty()) {
    hosts.push_back(w.current_host());
  }
  if (!w.fail_over) hosts.resize(1);
  return hosts;
}

// What the hosts asked for one row's archive said, and which of it is the file's problem: the first
// problem of a host that answered the race. A host whose probe was only cut short and that fails
// too says nothing of the file (an https twin of a host that serves plain http never connects), so
// its problem counts only when no host that answered was asked.
struct RowProblems {
  std::optional<RunProblem> answered, unproven;
  bool more_than_one = false;  // a second host with a real answer failed the file as well

  void add(RunState& w, const UpdateHost& host, RunProblem problem, bool real_answer) {
    auto& slot = w.file_hosts.answered(host) ? answered : unproven;
    const RunProblem* first = answered ? &*answered : unproven ? &*unproven : nullptr;
    if (first && real_answer && first->host != host) more_than_one = true;
    if (!slot) slot = std::move(problem);
  }
  std::optional<RunProblem> cause() const {
    std::optional<RunProblem> p = answered ? answered : unproven;
    if (p && more_than_one) p->detail += " (and on every other host that answered)";
    return p;
  }
};

// The row's archive as every host is asked for it: kept bytes go on, transient failures are tried
// again, small archives stay in held.
DownloadRequest archive_request(RunState& w, const PatchEntry& row, const FilePath& archive,
                                const std::string& transfer, MeterShare& share, std::string& held) {
  DownloadRequest t;
  t.path = transfer;
  t.local_path = archive.text();
  t.max_bytes = archive_transfer_bound(row.size);
  t.resume = true;
  t.retry = true;
  t.meter = &share;
  t.connections_opened = &w.connections_opened;
  t.stop = &w.stop_requested;
  // Another row's failure that ends the run ends this row's tries too.
  t.no_more_tries = &w.offline.watched();
  t.memory = &held;
  t.memory_limit = archive_memory_limit;
  return t;
}

bool row_not_brought(UpdaterShared& s, const RowProblems& problems);

// The file bar moves on from a file when its row is done, however that ends.
struct EndFile {
  TransferMeter& meter;
  TransferMeter::FileId file;
  ~EndFile() { meter.end_file(file); }
};

// A host whose transfer of the row failed: one that stalled is asked again at the end of this row's
// turn (unless it was already at the back) and goes to the back for the rest of the check; one that
// could not be reached at all, and never answered the race, is not asked again.
void set_failed_host_aside(UpdaterShared& s, const DownloadResult& f, const UpdateHost& host,
                           std::vector<UpdateHost>& hosts, bool first_turn) {
  RunState& w = *s.run;
  const bool real_answer = f.http_code > 0 || f.received > 0;
  if (f.stalled) {
    const bool newly = w.file_hosts.mark_stalled(host);
    if (newly && hosts.size() > 1)
      note(s, "files: " + host + " stalled: other hosts go first for the rest of this check");
    if (newly && first_turn) hosts.push_back(host);
  } else if (!real_answer && !w.file_hosts.answered(host)) {
    w.file_hosts.mark_unreachable(host);
  }
}

// A large file the player holds an older copy of comes first by the chunks it lacks, from the first
// host; nothing when the whole archive is to be fetched after all (the log says why), otherwise
// bring_row's answer.
std::optional<bool> bring_by_delta(UpdaterShared& s, PatchEntry& row, const std::string& transfer,
                                   const UpdateHost& host, CURL* handle, MeterShare& share) {
  RunState& w = *s.run;
  if (!delta_worth_trying(row.path.text(), row.size, delta_min_bytes())) return std::nullopt;
  Result<ZipCheck, std::string> check = row_check(*s.work, row);
  if (!check) return std::nullopt;  // the whole archive's way refuses the row in its words
  std::string temporary;
  if (s.staging) check.value().staged = &temporary;
  DeltaJob job;
  job.file = row.path.text();
  job.archive_path = transfer;
  job.host = host;
  job.check = check.value();
  job.handle = handle;
  job.stop = &w.stop_requested;
  job.connections_opened = &w.connections_opened;
  // The file counts as the bytes the delta fetches; back to its own size if it falls back.
  job.planned = [&](std::uint64_t to_fetch) {
    w.meter.resize_file(share.file, to_fetch);
    share.weight = to_fetch;
  };
  job.fetched = [&](std::uint64_t so_far) { share.follow(so_far, share.weight); };
  const Result<DeltaOutcome, DeltaFallback> got = bring_by_chunks(job);
  if (!got && share.weight != row.size) {
    share.forget();
    w.meter.resize_file(share.file, row.size);
    share.weight = row.size;
  }
  if (got) {
    share.complete();
    if (s.staging)
      stage(s, row, temporary);
    else
      remember_written(s, row);
    // Only a range's answer tells the archive's size: a file made of old chunks alone asked for none.
    note(s, "files: " + row.path.text() + ": delta: " + std::to_string(got->fetched) +
                (got->archive_size ? " of " + std::to_string(got->archive_size) + " bytes"
                                   : " bytes, every chunk was in the old file"));
    return true;
  }
  const DeltaFallback& why = got.error();
  if (why.stopped) return std::nullopt;  // the whole archive's way ends at once too
  if (why.system) {
    w.record({Fault::system, row.path.text(), "", why.why});
    s.failed.exchange(true);
    return false;
  }
  note(s, "files: " + row.path.text() + ": delta not used (" + why.why + "), fetching the whole archive");
  return std::nullopt;
}

// Brings the row's file from the hosts of the run, one after the other. A host that cannot send the
// archive (after its tries) or sends one that is not the row's file is left for the next; one that
// sent a bad archive is struck off for the rest of the run, and one that stalled goes to the back: a
// stall is asked again only once every other host failed the file, since each costs a whole
// low-speed period. An archive that went on from kept bytes and fails its check is fetched whole
// once more from the same host before the host is blamed: the kept bytes may be what was damaged.
// Only when every host failed is it the run's problem: a failed transfer then ends the run OFFLINE
// and no further row is taken, a bad archive skips the row. held is the thread's memory for small
// archives. False when the run takes no further row.
bool bring_row(UpdaterShared& s, PatchEntry& row, const FilePath& archive, const std::string& transfer,
               CURL* handle, std::string& held) {
  RunState& w = *s.run;
  MeterShare share{&w.meter, row.size, 0, 0};
  // From here until the row is done the file bar may follow this file; it moves on when it ends.
  share.file = w.meter.begin_file(row.path.text(), row.size);
  const EndFile end_file{w.meter, share.file};
  DownloadRequest t = archive_request(w, row, archive, transfer, share, held);
  std::vector<UpdateHost> hosts = hosts_for_row(w);
  if (const std::optional<bool> by_delta = bring_by_delta(s, row, transfer, hosts.front(), handle, share))
    return *by_delta;
  std::size_t first_pass = hosts.size();  // the hosts' first turns; a come-back after a stall follows
  RowProblems problems;
  bool fetched_whole_again = false;
  for (std::size_t i = 0; i < hosts.size() && !w.offline.load() && !w.stop_requested.load(); ++i) {
    const UpdateHost host = hosts[i];
    t.base_url = host;
    t.note = [&](const std::string& text) { note(s, "files: " + transfer + " from " + host + ": " + text); };
    const DownloadResult f = download(t, handle);
    if (f.problem.fault == Fault::system) {
      w.record(f.problem);
      s.failed.exchange(true);
      return false;
    }
    std::optional<RunProblem> refused;
    bool real_answer = true;
    if (f.ok()) {
      const bool went_on = unpack_row(s, row, archive, f.in_memory ? &held : nullptr, host, refused);
      // A bad archive is of no use either: the next try fetches it anew.
      if (!f.in_memory) platform::remove_file(archive.text());
      if (!went_on) return false;
      if (!refused) return true;
      if (f.kept > 0 && !fetched_whole_again) {
        fetched_whole_again = true;
        note(s, "files: " + problem_text(*refused) + " after going on from " + std::to_string(f.kept) +
                    " kept bytes; fetching it whole again");
        hosts.insert(hosts.begin() + static_cast<std::ptrdiff_t>(i) + 1, host);
        ++first_pass;
        continue;
      }
      if (w.file_hosts.strike_off(host) && hosts.size() > 1)
        note(s, "files: " + host + " sent a bad archive: other hosts go first for the rest of this check");
    } else {
      refused = f.problem;
      real_answer = f.http_code > 0 || f.received > 0;
      set_failed_host_aside(s, f, host, hosts, i < first_pass);
    }
    if (i + 1 < hosts.size())
      note(s, "files: " + problem_text(*refused) + "; " + host + " left, asking " + hosts[i + 1]);
    problems.add(w, host, std::move(*refused), real_answer);
  }
  // What was not brought still counts as done for the whole; the file's own bar shows what came.
  w.meter.add(static_cast<std::int64_t>(share.weight) - share.counted);
  return row_not_brought(s, problems);
}

// Every host failed the row (or the run ended meanwhile): what that means for the run. False when the
// run takes no further row.
bool row_not_brought(UpdaterShared& s, const RowProblems& problems) {
  RunState& w = *s.run;
  if (w.stop_requested.load()) {
    // The window closed: what a cut transfer says is no fault of the host's. Its bytes stay kept.
    s.failed.exchange(true);
    return false;
  }
  std::optional<RunProblem> cause = problems.cause();
  if (!cause) {
    // Another thread's failure ended the run before this row was asked of any host.
    s.failed.exchange(true);
    return false;
  }
  if (cause->fault != Fault::transfer && cause->fault != Fault::too_large) {
    w.record(*cause);
    return true;
  }
  w.end_run(*cause);
  s.failed.exchange(true);
  return false;
}

// True when every component of the path is a name: none empty (a trailing or doubled separator),
// none "." (the folder itself).
bool names_a_file(const std::string& path) {
  for (std::size_t start = 0;;) {
    const std::size_t end = path.find_first_of("\\/", start);
    const std::string_view part =
        std::string_view(path).substr(start, end == std::string::npos ? std::string::npos : end - start);
    if (part.empty() || part == ".") return false;
    if (end == std::string::npos) return true;
    start = end + 1;
  }
}

// Whether the launcher writes the file a row names, and when not, why. A row can only name a
// file of the game: a path that names no file cannot be written (and would end the run as if this
// computer had failed), and the launcher's own files change only through its self-update.
Check row_writable(const FilePath& path) {
  if (const Check safe = check_relative_path(path.text()); !safe) return failure("the path " + safe.error());
  if (!names_a_file(path.text())) return failure(std::string("the path names no file"));
  if (is_launcher_owned(path.text()) || is_partial_download(path.text()))
    return failure(std::string("the launcher keeps this file itself"));
  return {};
}

// Rows that name one file cannot all be written: identical ones are fetched once, and names that
// differ only in letter case or rows with other content for the same name are refused, all of them,
// since nothing tells which one the publisher meant.
std::vector<Sharing> how_rows_share(const std::vector<PatchEntry>& rows,
                                    const std::vector<PatchEntry*>& pending) {
  std::vector<Sharing> sharing(pending.size(), Sharing::alone);
  if (pending.empty()) return sharing;
  // The first pending row of each name, and what every row of that name says of it.
  std::unordered_map<std::string, std::uint32_t> first_of;
  for (std::uint32_t k = 0; k < pending.size(); ++k) {
    const auto [at, added] = first_of.emplace(fold_case(pending[k]->path.text()), k);
    if (!added) sharing[k] = Sharing::same_as_earlier;
  }
  std::unordered_map<std::uint32_t, Sharing> conflict;  // by first pending index
  for (const PatchEntry& row : rows) {
    const auto found = first_of.find(fold_case(row.path.text()));
    if (found == first_of.end()) continue;
    const PatchEntry& first = *pending[found->second];
    if (row.path.text() != first.path.text())
      conflict[found->second] = Sharing::case_variant;
    else if ((row.expected_hash != first.expected_hash || row.size != first.size) &&
             !conflict.count(found->second))
      conflict[found->second] = Sharing::other_content;
  }
  if (conflict.empty()) return sharing;
  for (std::uint32_t k = 0; k < pending.size(); ++k) {
    const auto c = conflict.find(first_of.at(fold_case(pending[k]->path.text())));
    if (c != conflict.end()) sharing[k] = c->second;
  }
  return sharing;
}

// False when the run takes no further row: the transfer failed, or this computer did.
bool update_row(UpdaterShared& s, std::uint32_t k, CURL* handle, std::string& held) {
  RunState& w = *s.run;
  PatchEntry& row = *s.pending[k];
  Check writable = row_writable(row.path);
  // What stands at the row's name or on its way is the player's, and stays: a host's row that needs
  // it gone (a file where a folder of the game is) is refused like any row the launcher will not write.
  if (writable) writable = nothing_in_the_way(row.path);
  if (s.sharing[k] != Sharing::alone || !writable) w.meter.add(row.size);
  if (!writable) {
    w.record({Fault::row_refused, row.path.text(), w.base_url(), writable.error()});
    return true;
  }
  switch (s.sharing[k]) {
    case Sharing::alone:
      break;
    case Sharing::same_as_earlier:
      return true;
    case Sharing::case_variant:
      w.record({Fault::row_refused, row.path.text(), w.base_url(),
                "another row names the same file in other letter case, which Windows keeps as one file"});
      return true;
    case Sharing::other_content:
      w.record({Fault::row_refused, row.path.text(), w.base_url(),
                "another row names this file with other content"});
      return true;
  }
  const FilePath archive = row.path.with_extension("zip");
  std::string transfer = archive.text();
  std::replace(transfer.begin(), transfer.end(), '\\', '/');
  return bring_row(s, row, archive, transfer, handle, held);
}

void file_updater_thread_main(UpdaterShared& s) {
  RunState& w = *s.run;
  CURL* handle = transfer_settings().create_handle();
  if (!handle) {
    w.record({Fault::no_handle, "", "", "Failed to init worker CURL handle"});
    s.failed.exchange(true);
    return;
  }
  std::string held;  // kept from row to row: its pages are already the thread's
  while (!s.failed.load() && !w.stop_requested.load()) {
    const std::uint32_t k = s.next.fetch_add(1);
    if (k >= s.pending_count) break;
    {
      std::lock_guard lock(s.work->progress_lock);
      w.display->set_status(control::status_line, "Updating files (" +
                                                      std::to_string(s.completed.load() + 1) + "/" +
                                                      std::to_string(s.pending_count) + ")");
      // The file bar and its label (the detail line) follow one of the files that download at once:
      // the meter decides which, as the files begin and end.
      w.display->show_bar(control::file_bar);
    }
    if (!update_row(s, k, handle, held)) break;
    const std::uint32_t finished = s.completed.fetch_add(1) + 1;
    {
      std::lock_guard lock(s.work->progress_lock);
      const int position =
          static_cast<int>(static_cast<float>(finished) / static_cast<float>(s.pending_count) * 1000.0);
      w.display->set_bar(control::overall_bar, position);
    }
  }
  curl_library().easy_cleanup(handle);
}

}  // namespace

std::uint64_t archive_transfer_bound(std::uint32_t size) {
  const std::uint64_t n = size;
  // zlib's compressBound, which also covers stored blocks, then room for the zip's records.
  return n + (n >> 12) + (n >> 14) + (n >> 25) + 13 + archive_records_allowance;
}

void stop_processes(const std::string& name) {
  for (std::uint8_t counter = 0;; ++counter) {
    std::uint32_t pid = 0;
    const std::uint8_t n = count_processes(name, &pid);
    if (counter >= n) return;
    platform::terminate_process(pid);
  }
}

namespace {

// Puts a signed update's files in place when every row went through: the folder then holds the
// version the statement vouches for, or, when any file could not be brought, still the one it held.
void land_staged(UpdaterShared& s, std::size_t problems_before) {
  RunState& w = *s.run;
  if (s.staged.empty()) return;
  if (s.failed.load() || w.stop_requested.load() || w.problem_count() != problems_before) {
    drop_staged(s.staged);
    note(s, "files: none of the " + std::to_string(s.staged.size()) +
                " checked files was put in place: a signed update lands whole or not at all");
    return;
  }
  if (const auto landed = put_staged_in_place(s.staged); !landed) {
    w.record({Fault::system, landed.error().file, "",
              zip_error_text(ZipError::cannot_create) + ": " + landed.error().words});
    s.failed.exchange(true);
  }
}

}  // namespace

bool GameFolderSteps::update_files(RunState& w, const FileWork& work) {
  w.display->set_bar(control::overall_bar, 0);
  UpdaterShared s;
  s.run = &w;
  s.work = &work;
  s.staging = work.signed_content.active;
  const std::size_t problems_before = w.problem_count();
  for (auto& row : work.rows)
    if (!row.valid) s.pending.push_back(&row);
  s.pending_count = static_cast<std::uint32_t>(s.pending.size());
  s.sharing = how_rows_share(work.rows, s.pending);

  // Kept bytes of an archive are of use only while its row is still to be brought.
  std::unordered_set<std::string> wanted;
  std::uint64_t to_fetch = 0;
  for (const PatchEntry* row : s.pending) {
    wanted.insert(fold_case(partial_download_path(row->path.with_extension("zip").text())));
    to_fetch += row->size;
  }
  // The game folder is walked for them (some milliseconds for a large game) only when there can be any.
  if (partial_downloads_possible_ || partial_downloads_created()) remove_partial_downloads("", wanted);

  const FilePath program(stopped_program);
  if (std::any_of(s.pending.begin(), s.pending.end(), [&](PatchEntry* r) { return r->path.equals(program); }))
    stop_processes(stopped_program);
  if (s.pending.empty()) return true;

  unsigned count = platform::hardware_threads();
  if (count == 0) count = 1;
  count = std::min<unsigned>(count, s.pending_count);
  w.meter.start(to_fetch, w.display);
  run_on_threads(count, [&](unsigned) { file_updater_thread_main(s); });
  w.meter.finish();
  land_staged(s, problems_before);
  record_written(s);
  for (const auto& line : s.notes) ConnectionLog::log_line(line);
  return !s.failed.load();
}
