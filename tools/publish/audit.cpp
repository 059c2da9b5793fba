#include "publish/audit.h"

#include <curl/curl.h>

#include <algorithm>
#include <cctype>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <iterator>
#include <map>
#include <mutex>
#include <random>
#include <thread>

#include "apply/extraction.h"
#include "apply/update_steps.h"
#include "apply/zip_archive.h"
#include "common/parallel.h"
#include "net/transfers.h"
#include "publish/names.h"
#include "publish/tree_files.h"
#include "update/chunk_index.h"
#include "update/manifest.h"
#include "update/statement.h"

namespace publish {

namespace {

// The launcher takes a Patch.txt of at most this size.
constexpr std::size_t max_manifest_bytes = 64u << 20;

struct Answer {
  bool transferred = false;  // an HTTP answer arrived (whatever its status)
  std::string error;         // when none did
  long status = 0;
  std::string content_type;
  std::string body;
  std::optional<std::uint64_t> total;  // the file's size: the Content-Range total, or Content-Length of a 200
  bool partial = false;                // answered 206
};

// The library's words for a request that got no whole answer.
std::string failure_words(const DownloadResult& d) {
  return d.problem.library_code != 0 ? curl_easy_strerror(static_cast<CURLcode>(d.problem.library_code))
                                     : d.problem.detail;
}

// One GET as the launcher makes it (redirects followed on the web only, no https down to http), of
// name below base_url, with the launcher's cache-busting query when busting. A range request asks
// for the first byte and reads the size from the answer's headers.
Answer http_get(CURL* h, const std::string& base_url, const std::string& name, bool busting,
                bool first_byte_only) {
  Answer a;
  DownloadRequest q;
  q.base_url = base_url;
  q.path = name;
  q.cache_busting = busting;
  q.http_errors_fail = false;  // the status is the answer
  if (first_byte_only) {
    q.range = "0-0";
    q.max_bytes = 1;  // a host that ignores the range said all that is needed in its headers
    q.timeout_s = 20;
    q.low_speed_rule = false;
  } else {
    q.memory = &a.body;
    q.max_bytes = max_manifest_bytes;
  }
  const DownloadResult d = download(q, h);
  a.status = d.http_code;
  a.content_type = d.content_type;
  a.transferred = d.ok();
  if (!a.transferred) a.error = failure_words(d);
  if (a.status == 206) {
    a.partial = true;
    a.total = d.range_total;
  } else if (a.status == 200 && d.content_length >= 0) {
    a.total = static_cast<std::uint64_t>(d.content_length);
  }
  return a;
}

// A whole file fetched into a file of the scratch folder, as the launcher fetches an archive: no more
// than max_bytes are taken.
struct Fetched {
  bool transferred = false;  // the whole answer arrived
  std::string error;         // when it did not
  long status = 0;
  std::string content_type;
  bool too_large = false;
};

Fetched fetch_whole(CURL* h, const std::string& base_url, const std::string& name, const fs::path& into,
                    std::uint64_t max_bytes) {
  Fetched f;
  std::FILE* file = std::fopen(into.c_str(), "wb");
  if (!file) {
    f.error = "the scratch file " + into.string() + " cannot be written";
    return f;
  }
  DownloadRequest q;
  q.base_url = base_url;
  q.path = name;
  q.sink = file;
  q.max_bytes = max_bytes;
  const DownloadResult d = download(q, h);
  const bool closed = std::fclose(file) == 0;
  f.status = d.http_code;
  f.content_type = d.content_type;
  f.too_large = d.problem.fault == Fault::too_large;
  f.transferred = d.ok() && closed;
  if (!f.transferred) f.error = closed ? failure_words(d) : "the scratch file cannot be written";
  return f;
}

std::string http_failure(const Answer& a) {
  if (!a.transferred) return a.error;
  return "HTTP " + std::to_string(a.status);
}

// Runs task(handle, i) for i in 0 .. count - 1 on at most jobs threads, each with its own transfer
// handle, so that requests to one host reuse their connection.
template <typename Task>
void on_pool(std::size_t count, unsigned jobs, const std::atomic<bool>* cancel, Task task) {
  std::atomic<std::size_t> next{0};
  auto worker = [&] {
    CURL* h = curl_easy_init();
    if (!h) return;
    for (std::size_t i; (i = next.fetch_add(1)) < count;) {
      if (cancel && cancel->load()) break;
      task(h, i);
    }
    curl_easy_cleanup(h);
  };
  const unsigned threads = static_cast<unsigned>(std::min<std::size_t>(std::max(1u, jobs), count));
  run_on_threads(threads, [&](unsigned) { worker(); });
}

struct Mirror {
  MirrorReport report;
  bool manifest_read = false;
  std::string manifest_text;
  ManifestFacts manifest;
  bool same_as_reference = false;
  bool range_ignored = false;
  std::vector<std::string> wrong_type;         // files served as web pages
  std::map<std::string, std::uint64_t> sizes;  // files that answered, with their size
};

void add(MirrorReport& r, Problem p, std::string detail) {
  if (std::find(r.problems.begin(), r.problems.end(), p) != r.problems.end()) return;
  r.problems.push_back(p);
  r.details.push_back(std::move(detail));
}

std::string list_some(const std::vector<std::string>& names) {
  std::string out;
  for (std::size_t i = 0; i < names.size() && i < 5; ++i) out += (i ? ", " : "") + names[i];
  if (names.size() > 5) out += " and " + std::to_string(names.size() - 5) + " more";
  return out;
}

class RequestCount {
 public:
  explicit RequestCount(AuditListener* listener) : listener_(listener) {}
  void add_known(std::size_t n) {
    std::lock_guard lock(mutex_);
    known_ += n;
  }
  void one_done() {
    std::lock_guard lock(mutex_);
    ++done_;
    if (listener_) listener_->progress(done_, known_);
  }
  void mirror_done(const MirrorReport& r) {
    std::lock_guard lock(mutex_);
    if (listener_) listener_->mirror_done(r);
  }

 private:
  AuditListener* listener_;
  std::mutex mutex_;
  std::size_t done_ = 0, known_ = 0;
};

// "Patch.txt is served as text/html, a web page"
std::string served_as_web_page(const std::string& content_type) {
  return "Patch.txt is served as " + content_type + ", a web page";
}

// Patch.txt as the launcher fetches it: the probe, then the whole file; and once more without the
// query, which the host must ignore.
void read_manifest_of(CURL* h, Mirror& m, RequestCount& progress) {
  MirrorReport& r = m.report;
  const DownloadResult probe = probe_host(r.url, nullptr);
  progress.one_done();
  if (!probe.ok()) {
    if (probe.http_code > 0 && probe.http_code < 400 && is_web_page(probe.content_type))
      add(r, Problem::wrong_type, served_as_web_page(probe.content_type));
    else
      add(r, Problem::unreachable,
          "the launcher's probe fails: " + probe.problem.detail +
              (probe.http_code > 0 ? " (http " + std::to_string(probe.http_code) + ")" : ""));
    return;
  }
  if (probe.http_code == 200) m.range_ignored = true;
  const Answer with_query = http_get(h, r.url, manifest_file_name, true, false);
  progress.one_done();
  if (!with_query.transferred || with_query.status >= 400) {
    add(r, Problem::unreachable, "Patch.txt cannot be fetched: " + http_failure(with_query));
    return;
  }
  if (is_web_page(with_query.content_type)) {
    add(r, Problem::wrong_type, served_as_web_page(with_query.content_type));
    return;
  }
  const Answer plain = http_get(h, r.url, manifest_file_name, false, false);
  progress.one_done();
  if (!plain.transferred || plain.status >= 400 || plain.body != with_query.body)
    add(r, Problem::query_not_ignored,
        "Patch.txt with a query string differs from Patch.txt without one (" +
            (plain.transferred && plain.status < 400 ? std::string("other content") : http_failure(plain)) +
            ")");
  m.manifest_text = with_query.body;
  m.manifest = read_manifest_text(with_query.body);
  if (!m.manifest.readable) {
    add(r, Problem::unreadable, not_a_manifest_text(manifest_file_name));
    return;
  }
  m.manifest_read = true;
  r.version = m.manifest.version;
}

struct FileCheck {
  std::size_t mirror;
  std::string name;
};

// One archive of a deep audit: the row it must hold.
struct ContentCheck {
  std::size_t mirror;
  std::string path;  // the row's, "/" separators
  ManifestRow row;
};

// The signed statement a mirror serves for its Patch.txt's version, read for when it expires and, in
// a deep audit, for what it names of each file (its signature is the launcher's to check, with the key
// it was built with). In a deep audit its bytes must be the local tree's when the mirror serves the
// local tree's Patch.txt.
void read_statement_of(CURL* h, Mirror& m, const std::optional<LocalTree>& local, bool deep,
                       std::map<std::string, std::string>& sha256) {
  const std::string name = statement_file_name(m.manifest.version);
  const Answer a = http_get(h, m.report.url, name, true, false);
  if (!a.transferred || a.status >= 400 || is_web_page(a.content_type)) return;  // unsigned, or missing
  if (deep && local && m.same_as_reference && local->files.count(name)) {
    std::ifstream in(local->root / name, std::ios::binary);
    const std::string own((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    if (own != a.body) m.report.damaged.push_back(name + " (other bytes than the local tree's)");
  }
  const StatementReading reading = read_statement_unchecked(a.body);
  if (!reading.ok()) {
    if (deep) m.report.damaged.push_back(name + " (" + reading.error() + ")");
    return;
  }
  m.report.statement_expires = reading->expires;
  if (reading->launcher) sha256[launcher_update_file] = reading->launcher->sha256;
  for (const SignedFile& f : reading->files) sha256[f.path] = f.sha256;
}

// The warning a statement that expires on expires earns at now, or nothing.
std::optional<std::string> expiry_warning(const std::string& name, std::int64_t expires, std::int64_t now,
                                          int within_days) {
  const std::string when = name + " expires on " + utc_text(expires);
  if (expires <= now)
    return name + " expired on " + utc_text(expires) +
           ": launchers take no update from this host; run ravenmoor-publish --refresh and upload the tree";
  const std::int64_t left = expires - now;
  if (left > std::int64_t{within_days} * 86400) return std::nullopt;
  const std::int64_t days = left / 86400;
  return when + ", in " +
         (days == 0 ? "less than a day" : count_of(static_cast<std::size_t>(days), "day", "days")) +
         ": run ravenmoor-publish --refresh and upload the tree";
}

// Fetches one archive whole and checks it as the launcher would before its file takes its name: fails
// with what is wrong with it. A fetch that failed in a way the range requests already report (an HTTP
// error, a web page) is theirs to report, not this check's.
Result<void, Error> check_content(CURL* h, const Mirror& m, const ContentCheck& c, const std::string& sha256,
                                  const fs::path& scratch, std::size_t k) {
  const std::string archive = ManifestFacts::archive_of(c.path);
  const fs::path zip_file = scratch / (std::to_string(k) + ".zip");
  const fs::path target = scratch / (std::to_string(k) + ".file");
  struct Scratch {
    fs::path a, b;
    ~Scratch() {
      std::error_code ec;
      fs::remove(a, ec);
      fs::remove(b, ec);
    }
  } remove_after{zip_file, target};
  const Fetched f = fetch_whole(h, m.report.url, archive, zip_file, archive_transfer_bound(c.row.size));
  if (f.too_large) return failed("larger than an archive of the row's size can be");
  if (f.status >= 400 || (f.transferred && is_web_page(f.content_type))) return {};
  if (!f.transferred) return failed("it could not be fetched whole: " + f.error);
  auto zip = ZipArchive::open(zip_file.string());
  if (!zip) return failed("not a zip archive");
  const FilePath file(c.path);
  const std::int32_t own = find_member(*zip, FilePath(), file.file_name());
  if (own < 0) return failed("no member named " + file.file_name().text());
  ZipCheck check;
  check.max_size = c.row.size;
  check.size = c.row.size;
  check.hash = c.row.hash;
  check.sha256 = sha256;
  const ZipOutcome r = zip->extract(own, target.string(), check);
  if (!r) return failed(zip_error_text(r.error()));
  return {};
}

}  // namespace

const char* problem_key(Problem p) {
  switch (p) {
    case Problem::unreachable:
      return "unreachable";
    case Problem::wrong_type:
      return "wrong_type";
    case Problem::unreadable:
      return "unreadable";
    case Problem::stale:
      return "stale";
    case Problem::differs:
      return "differs";
    case Problem::missing_archives:
      return "missing_archives";
    case Problem::wrong_size:
      return "wrong_size";
    case Problem::damaged_archives:
      return "damaged_archives";
    case Problem::range_ignored:
      return "range_ignored";
    case Problem::query_not_ignored:
      return "query_not_ignored";
  }
  return "";
}

namespace {

// One audit as its steps: each mirror's Patch.txt, the reference the others are compared with, the
// files each Patch.txt names, the signed statements, in a deep audit every archive whole, and then
// each mirror's verdict.
class AuditRun {
 public:
  AuditRun(const AuditOptions& options, std::optional<LocalTree> local, AuditListener* listener)
      : options_(options), local_(std::move(local)), progress_(listener), mirrors_(options.urls.size()) {
    for (std::size_t i = 0; i < mirrors_.size(); ++i) {
      std::string url = options.urls[i];
      if (url.empty() || url.back() != '/') url += '/';
      mirrors_[i].report.url = url;
    }
  }

  Result<AuditReport, Error> go() {
    progress_.add_known(3 * mirrors_.size());
    on_pool(mirrors_.size(), options_.jobs, options_.cancel,
            [&](CURL* h, std::size_t i) { read_manifest_of(h, mirrors_[i], progress_); });
    choose_reference();
    check_files(compare_with_reference());
    read_statements();
    check_indexes();
    warn_of_expiry();
    if (options_.deep && !cancelled()) check_contents();
    if (cancelled()) return interruption();
    const std::map<std::string, std::uint64_t> expected = expected_sizes();
    for (auto& m : mirrors_) {
      conclude(m, expected);
      progress_.mirror_done(m.report);
    }
    report_.ok = !mirrors_.empty();
    for (auto& m : mirrors_) {
      if (!m.report.in_sync()) report_.ok = false;
      report_.mirrors.push_back(std::move(m.report));
    }
    return std::move(report_);
  }

 private:
  bool cancelled() const { return options_.cancel && options_.cancel->load(); }

  // What the others are compared with: the local tree, or else the newest Patch.txt served, the one
  // most mirrors serve among equals.
  void choose_reference() {
    if (local_) {
      reference_text_ = local_->manifest_text;
      report_.reference = "the local tree";
      report_.reference_version = local_->manifest.version;
      return;
    }
    const Mirror* best = nullptr;
    std::size_t best_count = 0;
    for (const auto& m : mirrors_) {
      if (!m.manifest_read) continue;
      const std::size_t count =
          static_cast<std::size_t>(std::count_if(mirrors_.begin(), mirrors_.end(), [&](const Mirror& o) {
            return o.manifest_text == m.manifest_text;
          }));
      if (!best || m.manifest.version > best->manifest.version ||
          (m.manifest.version == best->manifest.version && count > best_count)) {
        best = &m;
        best_count = count;
      }
    }
    if (!best) return;
    reference_text_ = best->manifest_text;
    report_.reference = best->report.url;
    report_.reference_version = best->manifest.version;
  }

  // Marks the mirrors whose Patch.txt is not the reference's; the files to ask each mirror for.
  std::vector<FileCheck> compare_with_reference() {
    std::vector<FileCheck> checks;
    for (std::size_t i = 0; i < mirrors_.size(); ++i) {
      Mirror& m = mirrors_[i];
      if (!m.manifest_read) continue;
      m.same_as_reference = m.manifest_text == reference_text_;
      if (!m.same_as_reference) note_other_manifest(m);
      for (const auto& [path, row] : m.manifest.rows) checks.push_back({i, ManifestFacts::archive_of(path)});
      m.report.archives = m.manifest.rows.size();
      // The signed statements of the local tree's version go with its Patch.txt.
      if (local_ && m.same_as_reference)
        for (const auto& [name, size] : local_->files)
          if (is_statement_name(name)) {
            checks.push_back({i, name});
            ++m.report.statements;
          }
    }
    return checks;
  }

  void note_other_manifest(Mirror& m) const {
    const std::string reference_name = local_ ? "the local tree's" : report_.reference + "'s";
    if (m.manifest.version < report_.reference_version.value_or(0))
      add(m.report, Problem::stale,
          "serves launcher.ver " + std::to_string(m.manifest.version) + ", " + reference_name + " is " +
              std::to_string(*report_.reference_version));
    else
      add(m.report, Problem::differs,
          "serves launcher.ver " + std::to_string(m.manifest.version) + " with other rows than " +
              reference_name + " (launcher.ver " + std::to_string(report_.reference_version.value_or(0)) +
              ")");
  }

  // Each file's first byte: there, not a web page, its size, and whether ranges are served.
  void check_files(const std::vector<FileCheck>& checks) {
    progress_.add_known(checks.size());
    on_pool(checks.size(), options_.jobs, options_.cancel, [&](CURL* h, std::size_t k) {
      const FileCheck& c = checks[k];
      Mirror& m = mirrors_[c.mirror];
      const Answer a = http_get(h, m.report.url, c.name, true, true);
      progress_.one_done();
      std::lock_guard lock(results_);
      if (!a.transferred || a.status >= 400) {
        m.report.missing.push_back(c.name + " (" + http_failure(a) + ")");
      } else if (is_web_page(a.content_type)) {
        m.wrong_type.push_back(c.name);
      } else {
        if (!a.partial) m.range_ignored = true;
        if (a.total) m.sizes[c.name] = *a.total;
      }
    });
  }

  // The statements (when they expire; in a deep audit, what each file's SHA-256 must be).
  void read_statements() {
    signed_sha256_.resize(mirrors_.size());
    for (std::size_t i = 0; i < mirrors_.size(); ++i)
      if (mirrors_[i].manifest_read) with_manifest_.push_back(i);
    progress_.add_known(with_manifest_.size());
    on_pool(with_manifest_.size(), options_.jobs, options_.cancel, [&](CURL* h, std::size_t k) {
      const std::size_t i = with_manifest_[k];
      read_statement_of(h, mirrors_[i], local_, options_.deep, signed_sha256_[i]);
      progress_.one_done();
    });
  }

  // The chunk index of every large file, fetched whole: there, not a web page, and of the row's file.
  void check_indexes() {
    std::vector<ContentCheck> checks;
    for (const std::size_t i : with_manifest_)
      for (const auto& [path, row] : mirrors_[i].manifest.rows)
        if (path != launcher_update_file && row.size >= options_.chunked_from) {
          checks.push_back({i, path, row});
          ++mirrors_[i].report.indexes;
        }
    progress_.add_known(checks.size());
    on_pool(checks.size(), options_.jobs, options_.cancel, [&](CURL* h, std::size_t k) {
      const ContentCheck& c = checks[k];
      Mirror& m = mirrors_[c.mirror];
      const std::string name = ManifestFacts::index_of(c.path);
      const Answer a = http_get(h, m.report.url, name, true, false);
      progress_.one_done();
      std::string own;
      const bool compare = local_ && m.same_as_reference && local_->files.count(name);
      if (compare) {
        std::ifstream in(local_->root / name, std::ios::binary);
        own.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
      }
      std::lock_guard lock(results_);
      if (!a.transferred || a.status >= 400)
        return m.report.missing.push_back(name + " (" + http_failure(a) + ")");
      if (is_web_page(a.content_type)) return m.wrong_type.push_back(name);
      const Result<ChunkIndex, std::string> index = parse_chunk_index(a.body);
      if (!index)
        m.report.damaged.push_back(name + " (not an index a launcher can use: " + index.error() + ")");
      else if (index->size != c.row.size)
        m.report.damaged.push_back(name + " (the index of a file of " + std::to_string(index->size) +
                                   " bytes, the row's is " + std::to_string(c.row.size) + ")");
      else if (compare && own != a.body)
        m.report.damaged.push_back(name + " (other bytes than the local tree's)");
    });
  }

  void warn_of_expiry() {
    const std::int64_t now =
        std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch())
            .count();
    for (auto& m : mirrors_)
      if (m.report.statement_expires)
        if (auto w = expiry_warning(statement_file_name(m.manifest.version), *m.report.statement_expires, now,
                                    options_.expiry_days))
          m.report.warnings.push_back(std::move(*w));
  }

  // Every archive whole, into a scratch folder removed afterwards.
  void check_contents() {
    report_.deep = true;
    std::vector<ContentCheck> contents;
    for (const std::size_t i : with_manifest_)
      for (const auto& [path, row] : mirrors_[i].manifest.rows) contents.push_back({i, path, row});
    progress_.add_known(contents.size());
    std::mt19937_64 draws{std::random_device{}()};
    const fs::path scratch = fs::temp_directory_path() / ("ravenmoor-audit-" + std::to_string(draws()));
    std::error_code ec;
    fs::create_directories(scratch, ec);
    on_pool(contents.size(), options_.jobs, options_.cancel, [&](CURL* h, std::size_t k) {
      const ContentCheck& c = contents[k];
      Mirror& m = mirrors_[c.mirror];
      const auto& named = signed_sha256_[c.mirror];
      const auto sha = named.find(c.path);
      const Result<void, Error> held =
          check_content(h, m, c, sha == named.end() ? "" : sha->second, scratch, k);
      progress_.one_done();
      if (held) return;
      std::lock_guard lock(results_);
      m.report.damaged.push_back(ManifestFacts::archive_of(c.path) + " (" + held.error().words + ")");
    });
    fs::remove_all(scratch, ec);
  }

  // Expected sizes: the local archives', or else what most mirrors serving the same Patch.txt agree on.
  std::map<std::string, std::uint64_t> expected_sizes() const {
    if (local_) return local_->files;
    std::map<std::string, std::uint64_t> expected;
    std::map<std::string, std::map<std::uint64_t, std::size_t>> votes;
    for (const auto& m : mirrors_)
      if (m.same_as_reference)
        for (const auto& [name, size] : m.sizes) ++votes[name][size];
    for (const auto& [name, sizes] : votes)
      expected[name] = std::max_element(sizes.begin(), sizes.end(), [](const auto& a, const auto& b) {
                         return a.second < b.second;
                       })->first;
    return expected;
  }

  // The problems the file checks found, worst first.
  static void conclude(Mirror& m, const std::map<std::string, std::uint64_t>& expected) {
    MirrorReport& r = m.report;
    std::sort(r.missing.begin(), r.missing.end());
    if (!r.missing.empty())
      add(r, Problem::missing_archives,
          "missing " + std::to_string(r.missing.size()) + " of " +
              std::to_string(r.archives + r.statements + r.indexes) + " files: " + list_some(r.missing));
    if (!m.wrong_type.empty()) {
      std::sort(m.wrong_type.begin(), m.wrong_type.end());
      add(r, Problem::wrong_type,
          count_of(m.wrong_type.size(), "file", "files") +
              " served as web pages: " + list_some(m.wrong_type));
    }
    if (m.same_as_reference)
      for (const auto& [name, size] : m.sizes) {
        const auto e = expected.find(name);
        if (e != expected.end() && e->second != size)
          r.wrong_size.push_back(name + " (" + std::to_string(size) + " bytes, expected " +
                                 std::to_string(e->second) + ")");
      }
    if (!r.wrong_size.empty())
      add(r, Problem::wrong_size,
          count_of(r.wrong_size.size(), "file", "files") + " of another size: " + list_some(r.wrong_size));
    std::sort(r.damaged.begin(), r.damaged.end());
    if (!r.damaged.empty())
      add(r, Problem::damaged_archives,
          count_of(r.damaged.size(), "file does", "files do") +
              " not hold what the tree names: " + list_some(r.damaged));
    if (m.range_ignored)
      add(r, Problem::range_ignored,
          "range requests are answered with the whole file, so an interrupted download starts over");
    worst_first(r);
  }

  // Worst first, whatever order the checks found them in.
  static void worst_first(MirrorReport& r) {
    std::vector<std::size_t> order(r.problems.size());
    for (std::size_t i = 0; i < order.size(); ++i) order[i] = i;
    std::sort(order.begin(), order.end(),
              [&](std::size_t a, std::size_t b) { return r.problems[a] < r.problems[b]; });
    MirrorReport sorted = r;
    for (std::size_t i = 0; i < order.size(); ++i) {
      sorted.problems[i] = r.problems[order[i]];
      sorted.details[i] = r.details[order[i]];
    }
    r = std::move(sorted);
  }

  const AuditOptions& options_;
  const std::optional<LocalTree> local_;
  RequestCount progress_;
  std::vector<Mirror> mirrors_;
  AuditReport report_;
  std::string reference_text_;
  std::mutex results_;                      // the mirrors' lists, filled from the pools' threads
  std::vector<std::size_t> with_manifest_;  // mirrors whose Patch.txt was read
  std::vector<std::map<std::string, std::string>> signed_sha256_;  // per mirror: path -> SHA-256
};

}  // namespace

Result<AuditReport, Error> audit(const AuditOptions& options, AuditListener* listener) {
  std::optional<LocalTree> local;
  if (!options.tree.empty()) {
    Result<LocalTree, Error> read = read_local_tree(options.tree);
    if (!read) return failure(read.error());
    local = std::move(*read);
  }
  return AuditRun(options, std::move(local), listener).go();
}

namespace {

std::string json_text(const std::string& s) {
  std::string out = "\"";
  for (const unsigned char c : s) {
    if (c == '"' || c == '\\') {
      out += '\\';
      out += static_cast<char>(c);
    } else if (c < 0x20 || c >= 0x7F) {
      char esc[8];
      std::snprintf(esc, sizeof esc, "\\u%04x", c);
      out += esc;
    } else {
      out += static_cast<char>(c);
    }
  }
  return out + "\"";
}

std::string json_list(const std::vector<std::string>& items) {
  std::string out = "[";
  for (std::size_t i = 0; i < items.size(); ++i) out += (i ? "," : "") + json_text(items[i]);
  return out + "]";
}

std::string verdict_words(const MirrorReport& m) {
  if (m.in_sync())
    return "in sync: launcher.ver " + std::to_string(m.version.value_or(0)) + ", " +
           count_of(m.archives, "archive", "archives") +
           (m.statements ? " and " + count_of(m.statements, "statement", "statements") : std::string());
  std::string key = problem_key(m.problems.front());
  std::transform(key.begin(), key.end(), key.begin(),
                 [](unsigned char c) { return c == '_' ? ' ' : std::toupper(c); });
  return key + ": " + m.details.front();
}

}  // namespace

std::string audit_text(const AuditReport& report) {
  std::size_t width = 6;
  for (const auto& m : report.mirrors) width = std::max(width, m.url.size());
  std::string out;
  if (!report.reference.empty())
    out += "compared with " + report.reference + " (launcher.ver " +
           std::to_string(report.reference_version.value_or(0)) + ")" +
           (report.deep ? ", every archive fetched whole and its file checked" : "") + "\n";
  for (const auto& m : report.mirrors) {
    out += m.url + std::string(width + 2 - m.url.size(), ' ') + verdict_words(m) + "\n";
    for (std::size_t i = 1; i < m.details.size(); ++i)
      out += std::string(width + 2, ' ') + "also: " + m.details[i] + "\n";
    for (const auto& w : m.warnings) out += std::string(width + 2, ' ') + "warning: " + w + "\n";
  }
  const auto in_sync = std::count_if(report.mirrors.begin(), report.mirrors.end(),
                                     [](const MirrorReport& m) { return m.in_sync(); });
  out += std::to_string(in_sync) + " of " + std::to_string(report.mirrors.size()) + " mirrors in sync\n";
  return out;
}

std::string audit_json(const AuditReport& report) {
  std::string out = "{\"in_sync\":" + std::string(report.ok ? "true" : "false") +
                    ",\"reference\":" + json_text(report.reference) + ",\"reference_version\":" +
                    (report.reference_version ? std::to_string(*report.reference_version) : "null") +
                    ",\"mirrors\":[\n";
  for (std::size_t i = 0; i < report.mirrors.size(); ++i) {
    const MirrorReport& m = report.mirrors[i];
    std::vector<std::string> keys;
    for (const auto p : m.problems) keys.push_back(problem_key(p));
    out += "{\"url\":" + json_text(m.url) +
           ",\"status\":" + json_text(m.in_sync() ? "in_sync" : problem_key(m.problems.front())) +
           ",\"version\":" + (m.version ? std::to_string(*m.version) : "null") +
           ",\"archives\":" + std::to_string(m.archives) + ",\"statements\":" + std::to_string(m.statements) +
           ",\"problems\":" + json_list(keys) + ",\"details\":" + json_list(m.details) +
           ",\"missing\":" + json_list(m.missing) + ",\"wrong_size\":" + json_list(m.wrong_size) +
           ",\"damaged\":" + json_list(m.damaged) + ",\"warnings\":" + json_list(m.warnings) +
           ",\"statement_expires\":" +
           (m.statement_expires ? json_text(utc_text(*m.statement_expires)) : std::string("null")) + "}" +
           (i + 1 < report.mirrors.size() ? "," : "") + "\n";
  }
  return out + "]}\n";
}

}  // namespace publish
