#include "net/resume.h"

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <optional>
#include <string_view>
#include <thread>

#include "common/file_path.h"
#include "common/safe_path.h"
#include "common/system.h"
#include "common/text_file.h"
#include "net/curl_library.h"
#include "net/transfer.h"
#include "platform/file_system.h"

namespace {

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
  bool has_range = false;
  std::uint64_t range_first = 0, range_last = 0, range_length = 0;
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
  if (equals_ignoring_case(name, "ETag")) {
    a->etag = value;
  } else if (equals_ignoring_case(name, "Last-Modified")) {
    a->last_modified = value;
  } else if (equals_ignoring_case(name, "Content-Length")) {
    a->content_length = static_cast<std::int64_t>(std::strtoull(value.c_str(), nullptr, 10));
  } else if (equals_ignoring_case(name, "Content-Range")) {
    unsigned long long first = 0, last = 0, length = 0;
    char tail = 0;
    if (std::sscanf(value.c_str(), "bytes %llu-%llu/%llu%c", &first, &last, &length, &tail) == 3 &&
        first <= last && last < length) {
      a->has_range = true;
      a->range_first = first;
      a->range_last = last;
      a->range_length = length;
    }
  }
  return size * count;
}

struct Receiver {
  ArchiveTransfer* transfer = nullptr;
  std::string partial, note_path;
  Answer answer;
  std::optional<Note> kept_note;  // of the bytes asked to go on from
  std::uint64_t kept = 0;         // bytes of the partial file the request goes on from
  std::uint64_t written = 0;      // bytes of this answer
  std::uint64_t length = 0;       // the archive's whole length, 0 when the host did not say
  std::FILE* file = nullptr;
  bool decided = false;    // the first bytes came and it was decided where they go
  bool resumable = false;  // the partial file has a note of the host's validator
  bool too_large = false, mismatch = false;
  std::string write_error;  // the system's words
  // The note of a fresh answer, written only before bytes that leave the partial file short of the
  // whole archive: a small archive that comes in one piece never needs one.
  std::optional<Note> unwritten_note;
  // A note is only ever there beside a partial file, or once this answer wrote one: a name looked up
  // that nothing has costs a search of its folder, thousands of times over in an update of small files.
  bool note_may_exist = false;
  // The archive comes here instead of the partial file (the transfer's memory), and the note its
  // partial file gets should the transfer be cut.
  std::string* memory = nullptr;
  std::optional<Note> memory_note;
  // The archive may come into memory: the length the host gives decides, at the first bytes.
  bool memory_by_length = false;
  bool open_failed = false;  // the partial file could not be created
  std::unique_ptr<char[]> write_buffer;
  std::optional<LowSpeedWatch> watch;
  bool too_slow = false;  // the watch ended the transfer
};

// The partial file takes the bytes in large writes. The buffer is handed in: without one the C
// library keeps its small default whatever size is asked.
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
  if (a.status != 206 || !a.has_range || !r.kept_note) return false;
  if (a.range_first != r.kept || a.range_last + 1 != a.range_length || a.range_length != r.kept_note->length)
    return false;
  const std::string& now = r.kept_note->header == "ETag" ? a.etag : a.last_modified;
  return !now.empty() && now == r.kept_note->value;
}

// Decides, at the first bytes of the answer, whether they go on the kept ones or start anew.
bool begin_body(Receiver& r) {
  r.decided = true;
  if (r.kept > 0 && r.answer.status == 206) {
    if (!goes_on_from_kept(r)) {
      r.mismatch = true;
      return false;
    }
    take_file(r, platform::open_for_append(r.partial));
    r.length = r.answer.range_length;
    r.resumable = true;
  } else {
    // The whole archive: the host ignored the range, or the archive changed since the kept bytes
    // (If-Range told it so). Either way the kept bytes are of no use.
    if (r.kept > 0) {
      r.kept = 0;
      take_file(r, create_partial_file(r.partial));
    }
    if (r.note_may_exist) remove_if_there(r.note_path);
    r.length = r.answer.content_length > 0 ? static_cast<std::uint64_t>(r.answer.content_length) : 0;
    if (r.memory_by_length) {
      if (r.length > 0 && r.length <= r.transfer->memory_limit) {
        r.memory = r.transfer->memory;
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
    if (r.memory) {
      r.memory->clear();
      if (r.length > 0)
        r.memory->reserve(static_cast<std::size_t>(std::min(r.length, r.transfer->max_bytes)));
      r.resumable = !note.value.empty() && r.length > 0;
      if (r.resumable) r.memory_note = std::move(note);
      return true;
    }
    if (r.file && !note.value.empty() && r.length > 0) r.unwritten_note = std::move(note);
  }
  if (!r.file) r.write_error = platform::last_error_text();
  return r.file != nullptr;
}

// The file's share of the meter follows the part of its archive that is here.
void count_progress(ArchiveTransfer& t, std::uint64_t held, std::uint64_t length) {
  if (!t.meter || length == 0) return;
  const double part = std::min(1.0, static_cast<double>(held) / static_cast<double>(length));
  const auto share = static_cast<std::int64_t>(part * static_cast<double>(t.weight));
  t.meter->add(share - t.counted, t.file);
  t.counted = share;
}

std::size_t on_body(char* data, std::size_t size, std::size_t count, void* context) {
  auto* r = static_cast<Receiver*>(context);
  const std::size_t bytes = size * count;
  if (!r->decided && !begin_body(*r)) return 0;
  const std::uint64_t max = r->transfer->max_bytes;
  if (r->kept + r->written > max || bytes > max - r->kept - r->written) {
    r->too_large = true;
    return 0;
  }
  if (r->memory) {
    r->memory->append(data, bytes);
    r->written += bytes;
    count_progress(*r->transfer, r->written, r->length);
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
  count_progress(*r->transfer, r->kept + r->written, r->length);
  return put;
}

// Keeps the speed and time left moving while no bytes come, and ends a transfer that has gone quiet.
int on_progress(void* context, curl_off_t, curl_off_t received, curl_off_t, curl_off_t) {
  auto* r = static_cast<Receiver*>(context);
  ArchiveTransfer* t = r->transfer;
  if (t->stop && t->stop->load()) return 1;
  if (t->meter) t->meter->add(0);
  if (r->watch &&
      r->watch->too_slow(std::chrono::steady_clock::now(), static_cast<std::uint64_t>(received))) {
    r->too_slow = true;
    return 1;
  }
  return 0;
}

void forget_progress(ArchiveTransfer& t) {
  if (t.meter) t.meter->add(-t.counted, t.file);
  t.counted = 0;
}

}  // namespace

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

ArchiveFetch fetch_archive_once(const std::string& base_url, ArchiveTransfer& t, CURL* h) {
  ArchiveFetch f;
  const FilePath target(t.local_path);
  if (!is_safe_relative_path(target)) {
    f.error = "Failed to open output file: " + t.local_path;
    return f;
  }
  create_folders_on_the_way(target.text().substr(0, target.text().find_last_of('\\') + 1));
  Receiver r;
  r.transfer = &t;
  r.partial = partial_download_path(t.local_path);
  r.note_path = partial_note_path(t.local_path);
  // Kept bytes are gone on from only with the note of what they are a part of, and only when they
  // are short of it.
  const std::int64_t kept = platform::file_size(r.partial);
  r.note_may_exist = kept >= 0;
  if (kept > 0) r.kept_note = read_note(r.note_path);
  if (kept > 0 && r.kept_note && static_cast<std::uint64_t>(kept) < r.kept_note->length &&
      r.kept_note->length <= t.max_bytes) {
    r.kept = static_cast<std::uint64_t>(kept);
    count_progress(t, r.kept, r.kept_note->length);
  } else {
    r.kept_note.reset();
    if (r.note_may_exist) drop_partial_download(t.local_path);
    r.note_may_exist = false;
    forget_progress(t);
  }
  // An archive that may be larger than the memory's limit (a file that compresses well is one) comes
  // into memory only when the host says it is small enough.
  if (r.kept == 0 && t.memory && t.max_bytes <= t.memory_limit) r.memory = t.memory;
  r.memory_by_length = r.kept == 0 && t.memory && !r.memory;
  // A fresh start creates its file before asking, so a folder that cannot take it costs no request.
  if (r.kept == 0 && !r.memory && !r.memory_by_length && !take_file(r, create_partial_file(r.partial))) {
    f.local_failure = true;
    f.error = "Failed to open output file: " + t.transfer_path + " (" + platform::last_error_text() + ")";
    return f;
  }
  if (!h) {
    if (r.file) std::fclose(r.file);
    drop_partial_download(t.local_path);
    f.error = curl_library().easy_strerror(CURLE_BAD_FUNCTION_ARGUMENT);
    return f;
  }

  const TransferSettings& s = transfer_settings();
  const std::string url = base_url + t.transfer_path + cache_busting_query();
  curl_library().easy_reset(h);
  common_options(h, url, base_url);
  curl_library().easy_setopt(h, CURLOPT_WRITEFUNCTION, on_body);
  curl_library().easy_setopt(h, CURLOPT_WRITEDATA, &r);
  curl_library().easy_setopt(h, CURLOPT_BUFFERSIZE, static_cast<long>(download_write_block));
  curl_library().easy_setopt(h, CURLOPT_HEADERFUNCTION, on_header);
  curl_library().easy_setopt(h, CURLOPT_HEADERDATA, &r.answer);
  curl_library().easy_setopt(h, CURLOPT_TIMEOUT, 0L);
  curl_library().easy_setopt(h, CURLOPT_LOW_SPEED_LIMIT, s.low_speed_limit);
  curl_library().easy_setopt(h, CURLOPT_LOW_SPEED_TIME, s.low_speed_time_s);
  // A declared length beyond the bound is refused before the body; on_body counts the rest.
  if (t.max_bytes < static_cast<std::uint64_t>(INT64_MAX))
    curl_library().easy_setopt(h, CURLOPT_MAXFILESIZE_LARGE, static_cast<curl_off_t>(t.max_bytes));
  curl_library().easy_setopt(h, CURLOPT_NOPROGRESS, 0L);
  curl_library().easy_setopt(h, CURLOPT_XFERINFOFUNCTION, on_progress);
  curl_library().easy_setopt(h, CURLOPT_XFERINFODATA, &r);
  if (s.low_speed_time_s > 0) r.watch.emplace(s.low_speed_limit, s.low_speed_time_s);
  curl_slist* headers = nullptr;
  const std::string range = std::to_string(r.kept) + "-";
  if (r.kept > 0) {
    curl_library().easy_setopt(h, CURLOPT_RANGE, range.c_str());
    headers = curl_library().slist_append(headers, ("If-Range: " + r.kept_note->value).c_str());
    curl_library().easy_setopt(h, CURLOPT_HTTPHEADER, headers);
  }
  CURLcode rc = curl_library().easy_perform(h);
  if (rc == CURLE_ABORTED_BY_CALLBACK && r.too_slow) rc = CURLE_OPERATION_TIMEDOUT;
  curl_library().easy_setopt(h, CURLOPT_HTTPHEADER, nullptr);
  curl_library().slist_free_all(headers);
  // An empty archive brings no bytes: its file is made all the same.
  if (rc == CURLE_OK && !r.decided && !begin_body(r)) rc = CURLE_WRITE_ERROR;
  if (r.file && std::fclose(r.file) != 0 && rc == CURLE_OK) {
    rc = CURLE_WRITE_ERROR;
    r.write_error = platform::last_error_text();
  }

  long code = 0;
  curl_library().easy_getinfo(h, CURLINFO_RESPONSE_CODE, &code);
  f.http_code = static_cast<std::int32_t>(code);
  long connects = 0;
  if (t.connections_opened && curl_library().easy_getinfo(h, CURLINFO_NUM_CONNECTS, &connects) == CURLE_OK)
    *t.connections_opened += static_cast<std::uint64_t>(connects);
  f.kept = r.kept;
  f.received = r.written;

  if (rc == CURLE_OK && r.length > 0 && r.kept + r.written != r.length) rc = CURLE_PARTIAL_FILE;
  if (rc == CURLE_OK) {
    if (r.note_may_exist) remove_if_there(r.note_path);
    if (!r.memory && !platform::replace_file(r.partial, t.local_path)) {
      f.local_failure = true;
      f.error = "Failed to open output file: " + t.transfer_path + " (" + platform::last_error_text() + ")";
      drop_partial_download(t.local_path);
      forget_progress(t);
      return f;
    }
    if (t.meter) t.meter->add(static_cast<std::int64_t>(t.weight) - t.counted, t.file);
    t.counted = static_cast<std::int64_t>(t.weight);
    f.ok = true;
    f.in_memory = r.memory != nullptr;
    return f;
  }
  const bool keep = r.decided ? r.resumable && r.kept + r.written > 0 : r.kept > 0;
  if (r.too_large || rc == CURLE_FILESIZE_EXCEEDED) {
    f.too_large = true;
    f.error = "the update server sent more than " + std::to_string(t.max_bytes) +
              " bytes, more than this file can be";
  } else if (r.mismatch) {
    f.transient = true;
    f.error = "the answer to the range request did not fit the bytes kept from before";
  } else if (r.open_failed) {
    f.local_failure = true;
    f.error = "Failed to open output file: " + t.transfer_path + " (" + r.write_error + ")";
  } else if (rc == CURLE_WRITE_ERROR && !r.write_error.empty()) {
    f.local_failure = true;
    f.error = std::string(curl_library().easy_strerror(rc)) + ": " + t.transfer_path + ": " + r.write_error;
  } else {
    f.error = curl_library().easy_strerror(rc);
    if (code > 0) f.error += " (http " + std::to_string(code) + ")";
    f.transient = is_transient_failure(rc, code);
    f.stalled = rc == CURLE_OPERATION_TIMEDOUT;
    // A range the host cannot serve says the kept bytes are not of its archive.
    if (keep && code != 416 && (!r.memory || spill(r))) return f;
  }
  drop_partial_download(t.local_path);
  forget_progress(t);
  return f;
}

ArchiveFetch fetch_archive(const std::string& base_url, ArchiveTransfer& t, CURL* h,
                           const std::atomic<bool>& stop,
                           const std::function<void(const std::string&)>& note) {
  const TransferSettings& s = transfer_settings();
  auto pause = std::chrono::milliseconds(s.first_retry_pause_ms);
  auto stopped = [&] { return stop.load() || (t.stop && t.stop->load()); };
  for (int attempt = 1;; ++attempt) {
    ArchiveFetch f = fetch_archive_once(base_url, t, h);
    f.tries = attempt;
    if (f.ok || !f.transient || f.stalled || attempt > s.retries || stopped()) return f;
    if (note)
      note(f.error + " after " + std::to_string(f.received) + " bytes (kept " + std::to_string(f.kept) +
           "), trying again in " + std::to_string(pause.count()) + " ms");
    const auto until = std::chrono::steady_clock::now() + pause;
    while (!stopped() && std::chrono::steady_clock::now() < until)
      std::this_thread::sleep_for(std::min<std::chrono::milliseconds>(pause, std::chrono::milliseconds(20)));
    pause *= 2;
  }
}
