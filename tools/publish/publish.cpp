#include "publish/publish.h"

#include <algorithm>
#include <chrono>
#include <fstream>
#include <iterator>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <thread>

#include "common/parallel.h"
#include "publish/archive.h"
#include "publish/game_folder.h"
#include "publish/names.h"
#include "publish/output_files.h"
#include "publish/signing.h"
#include "publish/tree_files.h"
#include "update/chunk_index.h"
#include "update/manifest.h"
#include "update/sha256.h"

namespace publish {

namespace {

struct PreviousRow {
  std::string hash;
  std::uint64_t size = 0;
};

// What the Patch.txt of the previous run said; read leniently, so a damaged one only means that
// more archives are written again.
struct PreviousManifest {
  std::optional<int> version;
  std::map<std::string, PreviousRow> rows;  // the launcher row included, by its name
};

PreviousManifest read_previous_manifest(const fs::path& file) {
  PreviousManifest previous;
  std::error_code ec;
  if (!fs::is_regular_file(fs::symlink_status(file, ec))) return previous;
  std::ifstream in(file, std::ios::binary);
  const std::string bytes{std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
  // Even a manifest the launcher would refuse for want of file rows still tells its version.
  const ManifestFacts facts = read_manifest_text(bytes);
  if (facts.version != 0) previous.version = facts.version;
  for (const auto& [path, row] : facts.rows) previous.rows[path] = PreviousRow{row.hash, row.size};
  return previous;
}

// One archive to produce.
struct Job {
  std::string path;  // manifest path
  fs::path source;
  fs::path target;     // the archive in the output tree
  std::string member;  // name inside the archive
  std::uint64_t size = 0;
  const PreviousRow* previous = nullptr;
  // Filled by the worker.
  std::unique_ptr<PendingFile> pending;
  std::unique_ptr<PendingFile> index_pending;  // the chunk index beside a new archive
  FileDigest digest;
};

fs::path index_beside(const fs::path& archive) { return fs::path(archive.native() + ".chunks"); }

// The chunk hashes of the index an earlier run left, to tell how many chunks a player already holds;
// a missing or unreadable index simply shares none.
std::set<ChunkHash> previous_chunk_hashes(const fs::path& index) {
  std::set<ChunkHash> hashes;
  std::error_code ec;
  if (!fs::is_regular_file(fs::symlink_status(index, ec)) || fs::file_size(index, ec) > max_chunk_index_bytes)
    return hashes;
  std::ifstream in(index, std::ios::binary);
  const std::string text{std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
  if (const auto parsed = parse_chunk_index(text))
    for (const ChunkEntry& chunk : parsed->chunks) hashes.insert(chunk.hash);
  return hashes;
}

bool lies_within(const fs::path& inner, const fs::path& outer) {
  auto i = inner.begin();
  for (auto o = outer.begin(); o != outer.end(); ++o, ++i) {
    if (o->empty()) continue;  // a trailing separator
    if (i == inner.end() || *i != *o) return false;
  }
  return true;
}

std::string last_component(const std::string& path) { return path.substr(path.rfind('/') + 1); }

// Removes out/folder and the folders above it, up to out, as long as they are empty.
void remove_empty_folders(const fs::path& out, std::string folder) {
  while (!folder.empty()) {
    std::error_code ec;
    if (!fs::remove(out / folder, ec) || ec) return;
    folder = folder_of(folder);
  }
}

class Run {
 public:
  Run(const PublishOptions& options, PublishListener* listener) : options_(options), listener_(listener) {}

  Result<PublishReport, Error> go() {
    const Result<void, Error> done = steps();
    if (!done) {
      clean_up_after_failure();
      return failure(done.error());
    }
    remove_stale();
    add_warnings();
    return std::move(report_);
  }

 private:
  Result<void, Error> steps() {
    for (const auto step : {&Run::check_input, &Run::prepare_output, &Run::pack_all, &Run::commit})
      if (Result<void, Error> done = (this->*step)(); !done) return done;
    return {};
  }

  void record(FileReport file) {
    std::lock_guard lock(report_mutex_);
    if (listener_) listener_->file_done(file);
    report_.files.push_back(std::move(file));
  }

  Result<void, Error> check_input() {
    if (options_.version < lowest_version || options_.version > highest_version)
      return failed(
          "the version must be a whole number from " + std::to_string(lowest_version) + " to " +
          std::to_string(highest_version) +
          " (0 would let players who never updated skip the check of their files, and the launcher keeps "
          "the version in 16 bits)");
    if (options_.level < 1 || options_.level > 12)
      return failed("the compression level must be from 1 to 12");
    std::error_code ec;
    if (!fs::is_directory(options_.game_folder, ec))
      return failed("the game folder " + options_.game_folder.string() + " is not a folder");
    game_ = fs::canonical(options_.game_folder, ec);
    if (ec)
      return failed("cannot open the game folder " + options_.game_folder.string() + ": " + ec.message());
    if (!fs::is_regular_file(options_.launcher, ec))
      return failed("the launcher " + options_.launcher.string() + " is not a file");
    if (fs::file_size(options_.launcher, ec) > max_file_size)
      return failed("the launcher " + options_.launcher.string() + " is 2 GiB or larger");
    const auto out_status = fs::status(options_.output_folder, ec);
    if (fs::exists(out_status) && !fs::is_directory(out_status))
      return failed("the output folder " + options_.output_folder.string() + " is not a folder");
    out_ = fs::weakly_canonical(fs::absolute(options_.output_folder), ec);
    if (ec)
      return failed("cannot use the output folder " + options_.output_folder.string() + ": " + ec.message());
    // Either way round, the output would be published as game files, or written into the game.
    if (lies_within(out_, game_) || lies_within(game_, out_))
      return failed("the output folder and the game folder must not lie inside one another (" +
                    out_.string() + ", " + game_.string() + ")");

    if (!options_.sign_key.empty()) {
      Result<SecretKey, Error> key = read_secret_key(options_.sign_key);
      if (!key) return failure(key.error());
      key_ = *key;
    }
    if (options_.valid_days < 1) return failed("--valid-days takes a number of days from 1");
    if (key_ && !is_channel_name(options_.channel))
      return failed("the channel " + options_.channel + " is not a channel name");

    Result<GameFolder, Error> game = scan_game_folder(game_, options_.launcher);
    if (!game) return failure(game.error());
    for (auto& s : game->skipped) record({Action::skipped, s.path, 0, 0, false, s.reason});
    files_ = std::move(game->files);
    return {};
  }

  Result<void, Error> prepare_output() {
    new_file_mode();  // settles the umask question before any thread creates files
    std::error_code ec;
    if (!fs::exists(out_, ec)) {
      if (!fs::create_directories(out_, ec) || ec)
        return failed("cannot create the output folder " + out_.string() + ": " + ec.message());
      created_out_ = true;
    }
    Result<std::unique_ptr<OutputLock>, Error> lock = OutputLock::acquire(out_);
    if (!lock) return failure(lock.error());
    lock_ = std::move(*lock);

    // Temporary files of a run that was killed before it could clean up.
    for (fs::recursive_directory_iterator it(out_, ec), end; !ec && it != end; it.increment(ec)) {
      if (it->is_regular_file(ec) && !it->is_symlink(ec) &&
          is_temporary_name(it->path().filename().native()) && fs::remove(it->path(), ec))
        record({Action::removed, it->path().lexically_relative(out_).generic_string(), 0, 0, false,
                "left over by an interrupted run"});
    }

    previous_ = read_previous_manifest(out_ / manifest_file_name);
    jobs_.reserve(files_.size() + 1);
    auto add_job = [&](const std::string& path, const fs::path& source, std::uint64_t size) {
      Job job;
      job.path = path;
      job.source = source;
      job.target = out_ / (path + ".zip");
      job.member = last_component(path);
      job.size = size;
      const auto old = previous_.rows.find(path);
      if (old != previous_.rows.end()) job.previous = &old->second;
      jobs_.push_back(std::move(job));
    };
    add_job(launcher_update_file, options_.launcher, fs::file_size(options_.launcher, ec));
    for (const auto& f : files_) add_job(f.path, f.source, f.size);

    std::set<std::string> folders;
    for (const auto& job : jobs_) folders.insert(folder_of(job.path));
    for (const auto& folder : folders)
      if (auto made = make_output_folders(out_, folder, created_folders_); !made) return made;
    for (const auto& job : jobs_) {
      const auto st = fs::symlink_status(job.target, ec);
      if (fs::is_directory(st))
        return failed("the output holds a folder " + job.target.string() + " where the archive of \"" +
                      job.path + "\" belongs");
    }
    return {};
  }

  bool cancelled() const { return options_.cancel && options_.cancel->load(); }

  PackSettings pack_settings() const {
    PackSettings settings;
    settings.level = options_.level;
    settings.whole_file_limit = options_.whole_file_limit;
    settings.cancel = options_.cancel;
    settings.sha256 = key_.has_value();
    settings.chunked_from = options_.chunked_from;
    return settings;
  }

  // Game files this large go chunk by chunk; the launcher's own update is always fetched whole.
  bool travels_in_chunks(const Job& job, std::uint64_t size) const {
    return job.path != launcher_update_file && size >= options_.chunked_from;
  }

  // Writes the archive of one job under a temporary name, or keeps the one there when it already
  // holds the file; the failure names the file.
  Result<void, Error> pack_one(Packer& packer, Job& job) {
    std::unique_ptr<PendingFile> pending;
    const Result<Packed, Error> outcome = packer.pack(
        job.source, job.member,
        [&]() -> Result<fs::path, Error> {
          Result<std::unique_ptr<PendingFile>, Error> made = PendingFile::create(job.target);
          if (!made) return failure(made.error());
          pending = std::move(*made);
          return pending->temp();
        },
        [&](const FileDigest& d) {
          return !options_.rewrite_all && job.previous && job.previous->hash == d.hash &&
                 job.previous->size == d.size && archive_holds(job.target, job.member, d) &&
                 (!travels_in_chunks(job, d.size) ||
                  check_chunk_index(job.target, index_beside(job.target), false).ok());
        },
        job.path != launcher_update_file);
    if (!outcome) {
      if (outcome.error().interrupted()) return failure(outcome.error());
      return failed("\"" + job.path + "\" " + outcome.error().words);
    }
    if (pending) pending->start_writeback();
    job.digest = outcome->digest;
    if (!outcome->kept) job.pending = std::move(pending);
    FileReport report{outcome->kept ? Action::kept : Action::written,
                      job.path,
                      outcome->digest.size,
                      outcome->packed_size,
                      outcome->stored,
                      {}};
    if (outcome->index) {
      const std::string text = format_chunk_index(*outcome->index);
      Result<std::unique_ptr<PendingFile>, Error> index = PendingFile::create(index_beside(job.target));
      if (!index) return failed("\"" + job.path + "\" " + index.error().words);
      if (auto written = (*index)->write(text); !written)
        return failed("\"" + job.path + "\" " + written.error().words);
      job.index_pending = std::move(*index);
      const std::set<ChunkHash> before = previous_chunk_hashes(index_beside(job.target));
      report.chunked = true;
      report.chunks = outcome->index->chunks.size();
      report.chunks_reused = static_cast<std::uint64_t>(
          std::count_if(outcome->index->chunks.begin(), outcome->index->chunks.end(),
                        [&](const ChunkEntry& chunk) { return before.count(chunk.hash) > 0; }));
      report.index_size = text.size();
    }
    record(std::move(report));
    return {};
  }

  void count_done(Progress& progress, const Job& job) {
    std::lock_guard lock(report_mutex_);
    ++progress.files_done;
    progress.bytes_done += job.size;
    progress.current = job.path;
    if (listener_) listener_->progress(progress);
  }

  Result<void, Error> pack_all() {
    // Largest first, so that a big file never starts last and leaves the other threads idle.
    std::vector<Job*> order;
    for (auto& job : jobs_) order.push_back(&job);
    std::stable_sort(order.begin(), order.end(),
                     [](const Job* a, const Job* b) { return a->size > b->size; });

    Progress progress;
    progress.files_total = jobs_.size();
    for (const auto& job : jobs_) progress.bytes_total += job.size;

    const PackSettings settings = pack_settings();
    MemoryBudget budget(options_.memory_budget);
    std::atomic<std::size_t> next{0};
    std::atomic<bool> stopped{false};
    Result<void, Error> first_failure;
    std::mutex error_mutex;
    auto worker = [&] {
      Packer packer(settings, budget);
      for (;;) {
        const std::size_t i = next.fetch_add(1);
        if (i >= order.size() || stopped.load() || cancelled()) return;
        Job& job = *order[i];
        if (Result<void, Error> packed = pack_one(packer, job); !packed) {
          stopped = true;
          std::lock_guard lock(error_mutex);
          if (first_failure.ok()) first_failure = std::move(packed);
          return;
        }
        count_done(progress, job);
      }
    };
    unsigned threads = options_.jobs ? options_.jobs : std::max(1u, std::thread::hardware_concurrency());
    threads = static_cast<unsigned>(std::min<std::size_t>(threads, order.size()));
    run_on_threads(threads, [&](unsigned) { worker(); });

    if (!first_failure) return first_failure;
    if (cancelled()) return interruption();
    return {};
  }

  Result<void, Error> commit() {
    if (cancelled()) return interruption();
    PatchManifest published;
    published.launcher_ver = options_.version;
    for (const auto& job : jobs_) {  // the launcher's job first, then the files sorted by path
      const auto size = static_cast<std::uint32_t>(job.digest.size);  // below max_file_size
      if (job.path == launcher_update_file) {
        published.launcher_hash = job.digest.hash;
        published.launcher_size = size;
      } else {
        published.rows.push_back(PatchEntry{job.digest.hash, size, false, FilePath(job.path)});
      }
    }
    const std::string text = format_manifest(published);
    std::unique_ptr<PendingFile> statement;
    if (key_) {
      Result<std::unique_ptr<PendingFile>, Error> written = write_statement(text);
      if (!written) return failure(written.error());
      statement = std::move(*written);
    }
    // The new archives go into place together, right before the manifest that names them, and
    // only once their content is on the disk.
    for (auto& job : jobs_)
      if (job.pending)
        if (auto synced = job.pending->sync(); !synced) return synced;
    std::set<fs::path> touched;
    for (auto& job : jobs_) {
      if (!job.pending) continue;
      // Each index goes into place right after its archive, so the two disagree only for a moment;
      // a launcher that meets them then checks what it fetched and takes the whole archive instead.
      for (auto* file : {&job.pending, &job.index_pending}) {
        if (!*file) continue;
        if (auto committed = (*file)->commit(); !committed)
          return failed(committed.error().words +
                        " (archives renamed before it hold new content; run again to finish)");
      }
      touched.insert(job.target.parent_path());
    }
    for (const auto& folder : touched) sync_folder(folder);
    if (statement)
      if (auto committed = statement->commit(); !committed) return committed;

    report_.rows = files_.size();
    manifest_changed_ = read_bytes(out_ / manifest_file_name) != text;
    Result<std::unique_ptr<PendingFile>, Error> manifest = PendingFile::create(out_ / manifest_file_name);
    if (!manifest) return failure(manifest.error());
    if (auto written = (*manifest)->write(text); !written) return written;
    if (auto committed = (*manifest)->commit(); !committed) return committed;
    sync_folder(out_);
    return {};
  }

  // The statement of this version over the manifest text, written beside its final name. Signing other
  // content under a version that is already signed is refused: launchers that took the first
  // statement would be told two things of one version.
  Result<std::unique_ptr<PendingFile>, Error> write_statement(const std::string& manifest_text) {
    const std::string name = statement_file_name(options_.version);
    Statement s;
    s.version = options_.version;
    s.created =
        std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch())
            .count();
    s.channel = options_.channel;
    s.expires = s.created + std::int64_t{options_.valid_days} * 86400;
    s.manifest_sha256 = sha256_text(manifest_text);
    s.manifest_size = manifest_text.size();
    for (const auto& job : jobs_) {
      SignedFile f{job.path, job.digest.size, job.digest.sha256};
      if (job.path == launcher_update_file)
        s.launcher = f;
      else
        s.files.push_back(f);
    }
    // Launchers of one channel took what this tree's statements signed: another channel's update
    // goes into a tree of its own.
    if (const auto before = signed_channel_of(out_, public_half(*key_)); before && *before != s.channel)
      return failed(out_.string() + " holds updates signed for the channel " + *before +
                    "; publish the channel " + s.channel + " into a tree of its own");
    std::error_code ec;
    if (fs::exists(fs::symlink_status(out_ / name, ec))) {
      const StatementReading old = read_signed_statement(read_bytes(out_ / name), public_half(*key_));
      if (!old.ok() || old->manifest_sha256 != s.manifest_sha256)
        return failed("version " + std::to_string(options_.version) +
                      " was already signed with other content (" + name +
                      "); publish with a higher --version");
    }
    Result<std::unique_ptr<PendingFile>, Error> pending = PendingFile::create(out_ / name);
    if (!pending) return pending;
    if (auto written = (*pending)->write(signed_statement_text(s, *key_)); !written)
      return failure(written.error());
    return pending;
  }

  static std::string read_bytes(const fs::path& file) {
    std::ifstream in(file, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
  }

  // Statements that no longer sign the tree's Patch.txt: those of other versions, and an unsigned
  // run's statement of its own version once Patch.txt changed.
  void remove_stale_statements() {
    std::error_code ec;
    for (const auto& entry : fs::directory_iterator(out_, ec)) {
      const std::string name = entry.path().filename().string();
      if (!is_statement_name(name) || !entry.is_regular_file(ec) || entry.is_symlink(ec)) continue;
      const bool own = statement_belongs_to(name, options_.version);
      if (own && (key_ || !manifest_changed_)) continue;
      if (fs::remove(entry.path(), ec))
        record({Action::removed, name, 0, 0, false,
                own ? "it signs the previous Patch.txt" : "a statement of another version"});
    }
  }

  // Archives of files that left the game folder, once the manifest no longer names them.
  void remove_stale() {
    remove_stale_statements();
    std::set<std::string> current;
    for (const auto& job : jobs_) current.insert(fold_case(job.path));
    for (const auto& [path, row] : previous_.rows) {
      // Only names this tool could have written; on a file system that ignores case, a file that
      // was merely renamed in case shares its archive with the new name.
      if (current.count(fold_case(path)) || !check_publishable(path, 0)) continue;
      const std::string name = path + ".zip";
      std::error_code ec;
      if (!is_plain_output_folder(out_, folder_of(path)) ||
          !fs::is_regular_file(fs::symlink_status(out_ / name, ec)))
        continue;
      remove_index(name + ".chunks", "no longer in the game folder");
      if (fs::remove(out_ / name, ec)) {
        record({Action::removed, name, 0, 0, false, "no longer in the game folder"});
        remove_empty_folders(out_, folder_of(path));
      }
    }
    // A file that shrank below the chunked size travels whole again: its old index would describe
    // another archive.
    for (const auto& job : jobs_)
      if (!travels_in_chunks(job, job.digest.size) && is_plain_output_folder(out_, folder_of(job.path)))
        remove_index(job.path + ".zip.chunks", "the file is now sent whole");
  }

  void remove_index(const std::string& name, const char* why) {
    std::error_code ec;
    if (fs::is_regular_file(fs::symlink_status(out_ / name, ec)) && fs::remove(out_ / name, ec))
      record({Action::removed, name, 0, 0, false, why});
  }

  // Players who completed the update to a version check only Zenith.exe on their next start, so a
  // change published under the same version never reaches them.
  void add_warnings() {
    if (!previous_.version || *previous_.version != options_.version) return;
    std::size_t previous_files = previous_.rows.size() - previous_.rows.count(launcher_update_file);
    bool changed = previous_files != files_.size();
    for (const auto& job : jobs_) {
      if (job.path == launcher_update_file) continue;
      const auto old = previous_.rows.find(job.path);
      if (old == previous_.rows.end() || old->second.hash != job.digest.hash) changed = true;
    }
    if (changed)
      report_.warnings.push_back(
          "launcher.ver is still " + std::to_string(options_.version) +
          " although game files changed: players who completed the update to this version "
          "check only Zenith.exe and will not fetch them; publish with a higher version");
  }

  void clean_up_after_failure() {
    for (auto& job : jobs_) job.pending.reset(), job.index_pending.reset();
    for (auto it = created_folders_.rbegin(); it != created_folders_.rend(); ++it) {
      std::error_code ec;
      fs::remove(*it, ec);  // only when empty
    }
    lock_.reset();
    if (created_out_) {
      std::error_code ec;
      fs::remove(out_, ec);
    }
  }

  const PublishOptions& options_;
  PublishListener* listener_;
  PublishReport report_;
  std::mutex report_mutex_;
  fs::path game_, out_;
  std::vector<GameFile> files_;
  PreviousManifest previous_;
  std::vector<Job> jobs_;
  std::vector<fs::path> created_folders_;
  bool created_out_ = false;
  std::unique_ptr<OutputLock> lock_;
  std::optional<SecretKey> key_;
  bool manifest_changed_ = true;
};

}  // namespace

std::vector<std::string> PublishReport::paths(Action action) const {
  std::vector<std::string> out;
  for (const auto& f : files)
    if (f.action == action) out.push_back(f.path);
  std::sort(out.begin(), out.end());
  return out;
}

Result<PublishReport, Error> publish(const PublishOptions& options, PublishListener* listener) {
  return Run(options, listener).go();
}

}  // namespace publish
