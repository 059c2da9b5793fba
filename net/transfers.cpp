#include "net/transfers.h"

#include <algorithm>
#include <cstdlib>
#include <memory>
#include <random>
#include <thread>

#include "common/file_names.h"
#include "common/file_path.h"
#include "common/safe_path.h"
#include "common/system.h"
#include "common/text_file.h"
#include "platform/file_system.h"

const TransferSettings& transfer_settings() {
  static TransferSettings settings;
  return settings;
}

std::string cache_busting_query() {
  // rand() starts from the same seed in every process, which made the number the same at every start.
  thread_local std::mt19937 draws{std::random_device{}()};
  const auto a = static_cast<int>(draws() & 0x7FFF);
  const auto b = static_cast<int>(draws() & 0x7FFF);
  return "?" + std::to_string(static_cast<long long>(a) * b);
}

void MeterShare::follow(std::uint64_t held, std::uint64_t length) {
  if (!meter || length == 0) return;
  const double part = std::min(1.0, static_cast<double>(held) / static_cast<double>(length));
  const auto share = static_cast<std::int64_t>(part * static_cast<double>(weight));
  meter->add(share - counted, file);
  counted = share;
}

void MeterShare::forget() {
  if (meter) meter->add(-counted, file);
  counted = 0;
}

void MeterShare::complete() {
  if (meter) meter->add(static_cast<std::int64_t>(weight) - counted, file);
  counted = static_cast<std::int64_t>(weight);
}

bool is_web_page(const std::string& content_type) {
  return content_type.find("text/html") != std::string::npos ||
         content_type.find("xhtml") != std::string::npos;
}

std::optional<ContentRange> parse_content_range(std::string_view value) {
  unsigned long long first = 0, last = 0, length = 0;
  char tail = 0;
  const std::string text(value);
  if (std::sscanf(text.c_str(), "bytes %llu-%llu/%llu%c", &first, &last, &length, &tail) != 3 ||
      first > last || last >= length)
    return {};
  return ContentRange{first, last, length};
}

namespace {

// Every text a transfer words, worded here once.
std::string cannot_open_text(const std::string& path, const std::string& why) {
  return "Failed to open output file: " + path + (why.empty() ? "" : " (" + why + ")");
}
std::string too_large_text(std::uint64_t max_bytes) {
  return "the update server sent more than " + std::to_string(max_bytes) +
         " bytes, more than this file can be";
}
constexpr const char* range_mismatch_text =
    "the answer to the range request did not fit the bytes kept from before";

// What the host said of the archive whose bytes a partial file holds: its validator and its length.
struct Note {
  std::string header;  // "ETag" or "Last-Modified"
  std::string value;
  std::uint64_t length = 0;
};

std::optional<Note> read_note(const std::string& path) {
  const auto text = read_text_file(path);
  if (!text) return {};
  Note n;
  std::size_t start = 0;
  while (start < text->size()) {
    const std::size_t end = std::min(text->find('\n', start), text->size());
    const std::string_view line = std::string_view(*text).substr(start, end - start);
    const std::size_t colon = line.find(": ");
    if (colon != std::string_view::npos) {
      const std::string_view name = line.substr(0, colon), value = line.substr(colon + 2);
      if (name == "Length")
        n.length = std::strtoull(std::string(value).c_str(), nullptr, 10);
      else if (name == "ETag" || name == "Last-Modified")
        n.header = name, n.value = value;
    }
    start = end + 1;
  }
  if (n.value.empty() || n.length == 0) return {};
  return n;
}

// Removing a name takes its folder's lock even when nothing has it, and the other thread of the
// update waits on that lock while it creates its own files there: only a name that is there is
// removed.
void remove_if_there(const std::string& path) {
  if (platform::entry_kind(path) != platform::EntryKind::none || platform::is_symlink(path))
    platform::remove_file(path);
}

std::atomic<bool> created_partial_downloads{false};

// Partial downloads and their notes are created only here, and counted before they are.
std::FILE* create_partial_file(const std::string& path) {
  created_partial_downloads.store(true);
  return platform::create_fresh_file(path);
}

bool write_note(const std::string& path, const Note& n) {
  std::FILE* f = create_partial_file(path);
  if (!f) return false;
  const std::string text = n.header + ": " + n.value + "\nLength: " + std::to_string(n.length) + "\n";
  const bool written = std::fwrite(text.data(), 1, text.size(), f) == text.size();
  return std::fclose(f) == 0 && written;
}

// What the headers of the last answer said (a redirect's headers are forgotten at the next status).
struct Answer {
  long status = 0;
  std::string etag, last_modified;
  std::int64_t content_length = -1;
  std::optional<ContentRange> range;
};

std::string_view trimmed(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t' || s.back() == '\r' || s.back() == '\n'))
    s.remove_suffix(1);
  return s;
}

std::size_t on_header(char* data, std::size_t size, std::size_t count, void* context) {
  auto* a = static_cast<Answer*>(context);
  const std::string_view line = trimmed(std::string_view(data, size * count));
  if (line.rfind("HTTP/", 0) == 0) {
    *a = Answer{};
    const std::size_t space = line.find(' ');
    if (space != std::string_view::npos)
      a->status = std::strtol(std::string(line.substr(space + 1)).c_str(), nullptr, 10);
    return size * count;
  }
  const std::size_t colon = line.find(':');
  if (colon == std::string_view::npos) return size * count;
  const std::string_view name = line.substr(0, colon);
  const std::string value(trimmed(line.substr(colon + 1)));
  if (equals_ignoring_case(name, "ETag"))
    a->etag = value;
  else if (equals_ignoring_case(name, "Last-Modified"))
    a->last_modified = value;
  else if (equals_ignoring_case(name, "Content-Length"))
    a->content_length = static_cast<std::int64_t>(std::strtoull(value.c_str(), nullptr, 10));
  else if (equals_ignoring_case(name, "Content-Range"))
    a->range = parse_content_range(value);
  return size * count;
}

// One try of a request: where its bytes go and what came of them.
struct Receiver {
  const DownloadRequest* request = nullptr;
  std::string partial, note_path;  // partial: the file the body is written to (local_path without resume)
  Answer answer;
  std::optional<Note> kept_note;  // of the bytes asked to go on from
  std::uint64_t kept = 0;         // bytes of the partial file the request goes on from
  std::uint64_t written = 0;      // bytes of this answer
  std::uint64_t length = 0;       // the archive's whole length, 0 when the host did not say
  std::FILE* file = nullptr;
  std::string* memory = nullptr;       // the body goes here instead of file
  std::optional<Note> memory_note;     // the validator of bytes held in memory, for spill
  std::optional<Note> unwritten_note;  // written once the first bytes are
  bool decided = false;    // whether the answer's body goes on from kept bytes, at the first bytes
  bool resumable = false;  // the bytes written can be gone on from
  bool note_may_exist = false;
  bool mismatch = false;  // a 206 that does not go on from the kept bytes
  bool too_large = false;
  bool memory_by_length = false;
  bool open_failed = false;  // the partial file could not be created
  bool discard = false;      // the body goes nowhere
  std::string write_error;   // the system's words when the disk refused the bytes
  std::unique_ptr<char[]> write_buffer;
  std::optional<LowSpeedWatch> watch;
  bool too_slow = false;  // the watch ended the transfer
};

// The file takes the bytes in large writes. The buffer is handed in: without one the C library keeps
// its small default whatever size is asked.
bool take_file(Receiver& r, std::FILE* file) {
  r.file = file;
  if (!file) return false;
  if (!r.write_buffer) r.write_buffer.reset(new char[download_write_block]);
  std::setvbuf(file, r.write_buffer.get(), _IOFBF, download_write_block);
  return true;
}

// A cut transfer that was held in memory leaves its bytes where the next try looks for them, with
// their note. False when they could not be left there.
bool spill(const Receiver& r) {
  if (!r.memory_note || r.written >= r.length) return false;
  std::FILE* f = create_partial_file(r.partial);
  if (!f) return false;
  const bool written = std::fwrite(r.memory->data(), 1, r.memory->size(), f) == r.memory->size();
  if (std::fclose(f) != 0 || !written) return false;
  return write_note(r.note_path, *r.memory_note);
}

// Whether a 206 answer goes on exactly from the kept bytes, of the same archive.
bool goes_on_from_kept(const Receiver& r) {
  const Answer& a = r.answer;
  if (a.status != 206 || !a.range || !r.kept_note) return false;
  if (a.range->first != r.kept || a.range->last + 1 != a.range->length ||
      a.range->length != r.kept_note->length)
    return false;
  const std::string& now = r.kept_note->header == "ETag" ? a.etag : a.last_modified;
  return !now.empty() && now == r.kept_note->value;
}

// The body has a file to go to; when not, the system's words say why.
bool file_taken(Receiver& r) {
  if (!r.file) r.write_error = platform::last_error_text();
  return r.file != nullptr;
}

// The whole archive: the host ignored the range, or the archive changed since the kept bytes (If-Range
// told it so). Either way the kept bytes are of no use.
bool begin_whole_body(Receiver& r) {
  const DownloadRequest& q = *r.request;
  if (r.kept > 0) {
    r.kept = 0;
    take_file(r, create_partial_file(r.partial));
  }
  if (r.note_may_exist) remove_if_there(r.note_path);
  r.length = r.answer.content_length > 0 ? static_cast<std::uint64_t>(r.answer.content_length) : 0;
  if (r.memory_by_length) {
    if (r.length > 0 && r.length <= q.memory_limit) {
      r.memory = q.memory;
    } else if (!take_file(r, create_partial_file(r.partial))) {
      r.open_failed = true;
      r.write_error = platform::last_error_text();
      return false;
    }
  }
  Note note;
  if (!r.answer.etag.empty())
    note = {"ETag", r.answer.etag, r.length};
  else if (!r.answer.last_modified.empty())
    note = {"Last-Modified", r.answer.last_modified, r.length};
  if (!q.resume) note = {};
  if (r.memory) {
    r.memory->clear();
    if (r.length > 0) r.memory->reserve(static_cast<std::size_t>(std::min(r.length, q.max_bytes)));
    r.resumable = !note.value.empty() && r.length > 0;
    if (r.resumable) r.memory_note = std::move(note);
    return true;
  }
  if (r.file && !note.value.empty() && r.length > 0) r.unwritten_note = std::move(note);
  return file_taken(r);
}

// Decides, at the first bytes of the answer, whether they go on the kept ones or start anew.
bool begin_body(Receiver& r) {
  r.decided = true;
  const DownloadRequest& q = *r.request;
  if (r.discard || (q.memory && q.local_path.empty())) {
    if (r.memory) r.memory->clear();
    return true;
  }
  if (r.kept == 0 || r.answer.status != 206) return begin_whole_body(r);
  if (!goes_on_from_kept(r)) {
    r.mismatch = true;
    return false;
  }
  take_file(r, platform::open_for_append(r.partial));
  r.length = r.answer.range->length;
  r.resumable = true;
  return file_taken(r);
}

std::size_t on_body(char* data, std::size_t size, std::size_t count, void* context) {
  auto* r = static_cast<Receiver*>(context);
  const std::size_t bytes = size * count;
  if (!r->decided && !begin_body(*r)) return 0;
  const DownloadRequest& q = *r->request;
  const std::uint64_t max = q.max_bytes;
  if (r->kept + r->written > max || bytes > max - r->kept - r->written) {
    r->too_large = true;
    return 0;
  }
  if (r->discard) {
    r->written += bytes;
    return bytes;
  }
  if (r->memory) {
    r->memory->append(data, bytes);
    r->written += bytes;
    if (q.meter) q.meter->follow(r->written, r->length);
    return bytes;
  }
  if (r->unwritten_note && r->kept + r->written + bytes < r->length) {
    r->resumable = write_note(r->note_path, *r->unwritten_note);
    r->note_may_exist = true;
    r->unwritten_note.reset();
  }
  const std::size_t put = std::fwrite(data, 1, bytes, r->file);
  if (put != bytes && r->write_error.empty()) r->write_error = platform::last_error_text();
  r->written += put;
  if (q.meter) q.meter->follow(r->kept + r->written, r->length);
  return put;
}

// The one progress callback of every transfer. libcurl's newer progress option is used: it hands
// over exact byte counts (the older one's doubles lose them past 2^53, which an archive's bound can
// pass) and is the option libcurl keeps. It ends a transfer that was asked to stop, keeps the speed
// and time left moving while no bytes come, moves the file bar and ends a transfer gone quiet.
int on_progress(void* context, curl_off_t total, curl_off_t received, curl_off_t, curl_off_t) {
  auto* r = static_cast<Receiver*>(context);
  const DownloadRequest& q = *r->request;
  if (q.decided && q.decided->load() != 0) return 1;
  if (q.stop && q.stop->load()) return 1;
  if (q.meter && q.meter->meter) q.meter->meter->add(0);
  if (DisplayChannels* d = q.file_bar) {
    d->show_bar(control::file_bar);
    int position = 0;
    if (total > 0) {
      const double share = static_cast<float>(received) / static_cast<float>(total) * 1000.0f;
      position = static_cast<int>(share < 1000.0 ? share : 1000.0);
    }
    d->set_bar(control::file_bar, position);
  }
  if (r->watch &&
      r->watch->too_slow(std::chrono::steady_clock::now(), static_cast<std::uint64_t>(received))) {
    r->too_slow = true;
    return 1;
  }
  return 0;
}

// Where the library knows the system's folder of certificates, that folder alone is used: it is read
// one certificate at a time as a handshake needs one. The system's bundle file would be read whole
// by every new handle (tens of milliseconds), even by a probe whose host speaks no TLS at all, and
// the probe cannot be cut short while it reads. The same certificates are trusted either way.
bool system_ca_folder_known() {
  static const bool known = [] {
    CURL* h = curl_library().easy_init();
    if (!h) return false;
    char* folder = nullptr;
    const bool found = curl_library().easy_getinfo(h, CURLINFO_CAPATH, &folder) == CURLE_OK && folder &&
                       *folder && platform::entry_kind(folder) == platform::EntryKind::folder;
    curl_library().easy_cleanup(h);
    return found;
  }();
  return known;
}

std::string info_text(CURL* h, CURLINFO what) {
  char* text = nullptr;
  if (curl_library().easy_getinfo(h, what, &text) == CURLE_OK && text) return text;
  return {};
}

template <typename T>
void set(CURL* h, CURLoption option, T value) {
  curl_library().easy_setopt(h, option, value);
}

void set_options(CURL* h, const DownloadRequest& q, Receiver& r, const std::string& url) {
  const TransferSettings& s = transfer_settings();
  set(h, CURLOPT_URL, url.c_str());
  set(h, CURLOPT_FAILONERROR, q.http_errors_fail ? 1L : 0L);
  // Redirects stay on the web: http or https only, and never from https down to plain http.
  set(h, CURLOPT_FOLLOWLOCATION, 1L);
  set(h, CURLOPT_MAXREDIRS, 5L);
  set(h, CURLOPT_CONNECTTIMEOUT, s.connect_timeout_s);
  set(h, CURLOPT_NOSIGNAL, 1L);
  set(h, CURLOPT_PROTOCOLS_STR, "http,https");
  set(h, CURLOPT_REDIR_PROTOCOLS_STR, q.base_url.rfind("https://", 0) == 0 ? "https" : "http,https");
  if (!s.ca_file.empty())
    set(h, CURLOPT_CAINFO, s.ca_file.c_str());
  else if (system_ca_folder_known())
    set(h, CURLOPT_CAINFO, static_cast<const char*>(nullptr));
  set(h, CURLOPT_WRITEFUNCTION, on_body);
  set(h, CURLOPT_WRITEDATA, &r);
  set(h, CURLOPT_BUFFERSIZE, static_cast<long>(download_write_block));
  set(h, CURLOPT_HEADERFUNCTION, on_header);
  set(h, CURLOPT_HEADERDATA, &r.answer);
  set(h, CURLOPT_TIMEOUT, q.timeout_s);
  if (q.low_speed_rule) {
    set(h, CURLOPT_LOW_SPEED_LIMIT, s.low_speed_limit);
    set(h, CURLOPT_LOW_SPEED_TIME, s.low_speed_time_s);
    if (s.low_speed_time_s > 0) r.watch.emplace(s.low_speed_limit, s.low_speed_time_s);
  }
  // A declared length beyond the bound is refused before the body; on_body counts the rest.
  if (q.max_bytes < static_cast<std::uint64_t>(INT64_MAX) && q.range.empty())
    set(h, CURLOPT_MAXFILESIZE_LARGE, static_cast<curl_off_t>(q.max_bytes));
  set(h, CURLOPT_NOPROGRESS, 0L);
  set(h, CURLOPT_XFERINFOFUNCTION, on_progress);
  set(h, CURLOPT_XFERINFODATA, &r);
}

// The problem of a failed try, worded once for every transfer.
RunProblem problem_of(const DownloadRequest& q, Fault fault, std::string words, int code = 0) {
  return RunProblem{fault, q.path, fault == Fault::system ? "" : q.base_url, std::move(words), code};
}

// Sets up where the body of a try goes; a problem when it cannot go there.
std::optional<RunProblem> prepare(const DownloadRequest& q, Receiver& r) {
  if (q.sink) {
    r.file = q.sink;
    r.decided = true;
    return {};
  }
  if (q.local_path.empty()) {
    r.memory = q.memory;
    r.discard = !q.memory;
    return {};
  }
  const FilePath target(q.local_path);
  if (!is_safe_relative_path(target))
    return problem_of(q, Fault::transfer, cannot_open_text(q.local_path, ""));
  create_folders_on_the_way(target.text().substr(0, target.text().find_last_of('\\') + 1));
  if (!q.resume) {
    r.partial = target.text();
    if (!take_file(r, platform::create_fresh_file(r.partial)))
      return problem_of(q, Fault::system, cannot_open_text(q.path, platform::last_error_text()));
    r.decided = true;
    return {};
  }
  r.partial = partial_download_path(q.local_path);
  r.note_path = partial_note_path(q.local_path);
  // Kept bytes are gone on from only with the note of what they are a part of, and only when they
  // are short of it.
  const std::int64_t kept = platform::file_size(r.partial);
  r.note_may_exist = kept >= 0;
  if (kept > 0) r.kept_note = read_note(r.note_path);
  if (kept > 0 && r.kept_note && static_cast<std::uint64_t>(kept) < r.kept_note->length &&
      r.kept_note->length <= q.max_bytes) {
    r.kept = static_cast<std::uint64_t>(kept);
    if (q.meter) q.meter->follow(r.kept, r.kept_note->length);
  } else {
    r.kept_note.reset();
    if (r.note_may_exist) drop_partial_download(q.local_path);
    r.note_may_exist = false;
    if (q.meter) q.meter->forget();
  }
  // An archive that may be larger than the memory's limit (a file that compresses well is one) comes
  // into memory only when the host says it is small enough.
  if (r.kept == 0 && q.memory && q.max_bytes <= q.memory_limit) r.memory = q.memory;
  r.memory_by_length = r.kept == 0 && q.memory && !r.memory;
  // A fresh start creates its file before asking, so a folder that cannot take it costs no request.
  if (r.kept == 0 && !r.memory && !r.memory_by_length && !take_file(r, create_partial_file(r.partial)))
    return problem_of(q, Fault::system, cannot_open_text(q.path, platform::last_error_text()));
  return {};
}

// Leaves nothing of a failed try but the kept bytes worth going on from.
void drop_failed(const DownloadRequest& q, const Receiver& r) {
  if (q.local_path.empty() || q.sink) return;
  if (q.resume) {
    drop_partial_download(q.local_path);
    if (q.meter) q.meter->forget();
  } else if (!r.partial.empty()) {
    platform::remove_file(r.partial);
  }
}

// Asks the host and takes its answer; the library's code of how it went.
CURLcode perform(const DownloadRequest& q, CURL* h, bool fresh_handle, Receiver& r, DownloadResult& d) {
  const std::string url = q.base_url + q.path + (q.cache_busting ? cache_busting_query() : "");
  // A handle used before keeps its options; a fresh one may carry a test's seams.
  if (!fresh_handle) curl_library().easy_reset(h);
  set_options(h, q, r, url);
  curl_slist* headers = nullptr;
  const std::string range = r.kept > 0 ? std::to_string(r.kept) + "-" : q.range;
  if (!range.empty()) set(h, CURLOPT_RANGE, range.c_str());
  if (r.kept > 0) {
    headers = curl_library().slist_append(headers, ("If-Range: " + r.kept_note->value).c_str());
    set(h, CURLOPT_HTTPHEADER, headers);
  }
  CURLcode rc = curl_library().easy_perform(h);
  d.cut_short = rc == CURLE_ABORTED_BY_CALLBACK && !r.too_slow;
  if (rc == CURLE_ABORTED_BY_CALLBACK && r.too_slow) rc = CURLE_OPERATION_TIMEDOUT;
  if (headers) {
    set(h, CURLOPT_HTTPHEADER, static_cast<curl_slist*>(nullptr));
    curl_library().slist_free_all(headers);
  }
  // An empty archive brings no bytes: its file is made all the same.
  if (rc == CURLE_OK && !r.decided && !begin_body(r)) rc = CURLE_WRITE_ERROR;
  if (r.file && r.file != q.sink && std::fclose(r.file) != 0 && rc == CURLE_OK) {
    rc = CURLE_WRITE_ERROR;  // the last bytes did not reach the disk
    r.write_error = platform::last_error_text();
  }
  if (q.sink && rc == CURLE_OK && std::fflush(q.sink) != 0) {
    rc = CURLE_WRITE_ERROR;
    r.write_error = platform::last_error_text();
  }
  if (rc == CURLE_OK && q.resume && r.length > 0 && r.kept + r.written != r.length) rc = CURLE_PARTIAL_FILE;
  return rc;
}

// What the library and the headers said of the answer.
void read_answer(const DownloadRequest& q, CURL* h, const Receiver& r, DownloadResult& d) {
  long code = 0;
  curl_library().easy_getinfo(h, CURLINFO_RESPONSE_CODE, &code);
  d.http_code = static_cast<std::int32_t>(code);
  d.content_type = info_text(h, CURLINFO_CONTENT_TYPE);
  d.effective_url = info_text(h, CURLINFO_EFFECTIVE_URL);
  d.ip = info_text(h, CURLINFO_PRIMARY_IP);
  curl_off_t length = -1;
  curl_library().easy_getinfo(h, CURLINFO_CONTENT_LENGTH_DOWNLOAD_T, &length);
  d.content_length = length;
  double seconds = 0;
  curl_library().easy_getinfo(h, CURLINFO_TOTAL_TIME, &seconds);
  d.elapsed_ms = seconds * 1000;
  d.validator = !r.answer.etag.empty() ? r.answer.etag : r.answer.last_modified;
  if (r.answer.range) d.range_total = r.answer.range->length;
  d.content_range = r.answer.range;
  long connects = 0;
  if (q.connections_opened && curl_library().easy_getinfo(h, CURLINFO_NUM_CONNECTS, &connects) == CURLE_OK)
    *q.connections_opened += static_cast<std::uint64_t>(connects);
  d.kept = r.kept;
  d.received = r.written;
}

// Puts a whole archive in place.
void land(const DownloadRequest& q, const Receiver& r, DownloadResult& d) {
  if (q.resume) {
    if (r.note_may_exist) remove_if_there(r.note_path);
    if (!r.memory && !platform::replace_file(r.partial, q.local_path)) {
      d.problem = problem_of(q, Fault::system, cannot_open_text(q.path, platform::last_error_text()));
      drop_partial_download(q.local_path);
      if (q.meter) q.meter->forget();
      return;
    }
  }
  if (q.meter) q.meter->complete();
  d.in_memory = r.memory != nullptr && !q.local_path.empty();
}

// Names what went wrong and leaves behind only kept bytes worth going on from.
void fail(const DownloadRequest& q, const Receiver& r, CURLcode rc, DownloadResult& d) {
  const long code = d.http_code;
  const bool keep = r.decided ? r.resumable && r.kept + r.written > 0 : r.kept > 0;
  if (r.too_large || rc == CURLE_FILESIZE_EXCEEDED) {
    d.problem = problem_of(q, Fault::too_large, too_large_text(q.max_bytes), rc);
  } else if (r.mismatch) {
    d.transient = true;
    d.problem = problem_of(q, Fault::transfer, range_mismatch_text, rc);
  } else if (r.open_failed) {
    d.problem = problem_of(q, Fault::system, cannot_open_text(q.path, r.write_error));
  } else if (rc == CURLE_WRITE_ERROR && !r.write_error.empty()) {
    d.problem =
        problem_of(q, Fault::system,
                   std::string(curl_library().easy_strerror(rc)) + ": " + q.path + ": " + r.write_error, rc);
  } else {
    std::string words = curl_library().easy_strerror(rc);
    if (code > 0) words += " (http " + std::to_string(code) + ")";
    d.problem = problem_of(q, Fault::transfer, std::move(words), rc);
    d.transient = is_transient_failure(rc, code);
    d.stalled = rc == CURLE_OPERATION_TIMEDOUT;
    // A range the host cannot serve says the kept bytes are not of its archive.
    if (q.resume && keep && code != 416 && (!r.memory || spill(r))) return;
  }
  drop_failed(q, r);
}

DownloadResult download_once(const DownloadRequest& q, CURL* h, bool fresh_handle) {
  DownloadResult d;
  Receiver r;
  r.request = &q;
  if (auto problem = prepare(q, r)) {
    d.problem = std::move(*problem);
    return d;
  }
  if (!h) {
    if (r.file && r.file != q.sink) std::fclose(r.file);
    drop_failed(q, r);
    d.problem = problem_of(q, Fault::transfer, curl_library().easy_strerror(CURLE_BAD_FUNCTION_ARGUMENT),
                           CURLE_BAD_FUNCTION_ARGUMENT);
    return d;
  }
  const CURLcode rc = perform(q, h, fresh_handle, r, d);
  read_answer(q, h, r, d);
  if (rc == CURLE_OK)
    land(q, r, d);
  else if (q.range.empty() || !r.too_large || d.http_code == 0)
    fail(q, r, rc, d);
  // Otherwise the first byte of a host that ignored the range: its headers said all that was asked.
  return d;
}

DownloadResult tries(const DownloadRequest& q, CURL* h, bool fresh_handle) {
  const TransferSettings& s = transfer_settings();
  auto pause = std::chrono::milliseconds(s.first_retry_pause_ms);
  auto stopped = [&] { return (q.stop && q.stop->load()) || (q.no_more_tries && q.no_more_tries->load()); };
  for (int attempt = 1;; ++attempt) {
    DownloadResult d = download_once(q, h, fresh_handle && attempt == 1);
    d.tries = attempt;
    if (d.ok() || !q.retry || !d.transient || d.stalled || attempt > s.retries || stopped()) return d;
    if (q.note)
      q.note(d.problem.detail + " after " + std::to_string(d.received) + " bytes (kept " +
             std::to_string(d.kept) + "), trying again in " + std::to_string(pause.count()) + " ms");
    const auto until = std::chrono::steady_clock::now() + pause;
    while (!stopped() && std::chrono::steady_clock::now() < until)
      std::this_thread::sleep_for(std::min<std::chrono::milliseconds>(pause, std::chrono::milliseconds(20)));
    pause *= 2;
  }
}

}  // namespace

DownloadResult download(const DownloadRequest& q, CURL* h) { return tries(q, h, false); }

DownloadResult probe_host(const std::string& base_url, const std::atomic<std::uint8_t>* decided,
                          const std::atomic<bool>* stop) {
  DownloadRequest q;
  q.base_url = base_url;
  q.path = manifest_file_name;
  q.range = "0-0";
  q.timeout_s = transfer_settings().probe_timeout_s;
  q.low_speed_rule = false;
  q.decided = decided;
  q.stop = stop;
  CURL* h = transfer_settings().create_handle();
  if (!h) {
    DownloadResult d;
    d.problem = {Fault::no_handle, q.path, base_url, "Failed to init CURL handle"};
    return d;
  }
  DownloadResult d = tries(q, h, true);
  curl_library().easy_cleanup(h);
  // The probe's failure is told in the library's words alone: the race lists them side by side.
  if (!d.ok() && d.problem.library_code != 0)
    d.problem.detail = curl_library().easy_strerror(static_cast<CURLcode>(d.problem.library_code));
  if (d.ok() && is_web_page(d.content_type))
    d.problem = {Fault::transfer, q.path, base_url,
                 "answered with a web page (" + d.content_type + "), not the patch manifest"};
  return d;
}

namespace {
// The watch ends a transfer at most this long after a whole period below the limit.
constexpr auto mark_spacing = std::chrono::milliseconds(250);
}  // namespace

bool LowSpeedWatch::too_slow(std::chrono::steady_clock::time_point now, std::uint64_t received) {
  // A count that went back (a redirect's answer starts anew) starts the period anew.
  if (!marks_.empty() && received < marks_.back().second) marks_.clear();
  if (marks_.empty() || now - marks_.back().first >= mark_spacing) marks_.emplace_back(now, received);
  // The oldest mark kept is the newest one a whole period old.
  while (marks_.size() > 1 && now - marks_[1].first >= period_) marks_.pop_front();
  if (now - marks_.front().first < period_) return false;
  const auto period_s = std::chrono::duration_cast<std::chrono::seconds>(period_).count();
  return received - marks_.front().second <
         static_cast<std::uint64_t>(limit_) * static_cast<std::uint64_t>(period_s);
}

bool partial_downloads_created() { return created_partial_downloads.load(); }

void drop_partial_download(const std::string& archive) {
  // The note first: a partial file without its note is dropped at the next start, a note without its
  // partial file would never be looked at.
  remove_if_there(partial_note_path(archive));
  remove_if_there(partial_download_path(archive));
}

bool is_transient_failure(CURLcode code, long http_code) {
  switch (code) {
    case CURLE_HTTP_RETURNED_ERROR:
      return http_code >= 500 || http_code == 429;
    case CURLE_RECV_ERROR:
    case CURLE_SEND_ERROR:
    case CURLE_PARTIAL_FILE:
    case CURLE_GOT_NOTHING:
    case CURLE_OPERATION_TIMEDOUT:
    case CURLE_HTTP2:
    case CURLE_HTTP2_STREAM:
      return true;
    default:
      return false;
  }
}
