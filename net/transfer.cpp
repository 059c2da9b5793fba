#include "net/transfer.h"

#include <cstdio>
#include <cstdlib>
#include <memory>
#include <random>

#include "common/file_names.h"
#include "common/file_path.h"
#include "common/safe_path.h"
#include "common/system.h"
#include "net/curl_library.h"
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

std::size_t discard_body(char*, std::size_t size, std::size_t count, void*) { return size * count; }

int stop_when_found(void* probe_stop, double, double, double, double) {
  const auto* s = static_cast<const ProbeStop*>(probe_stop);
  if (s->winner_found && s->winner_found->load() != 0) return 1;
  return s->stop && s->stop->load() ? 1 : 0;
}

namespace {

struct ProgressContext {
  std::string url;
  DisplayChannels* display;  // null: no progress shown
  const std::atomic<bool>* stop;
};

struct Sink {
  std::FILE* file;
  std::uint64_t limit;
  std::uint64_t written = 0;
  bool too_large = false;
  std::string write_error;  // the system's words when the disk refused the bytes
};

std::size_t write_to_file(char* data, std::size_t size, std::size_t count, void* context) {
  auto* sink = static_cast<Sink*>(context);
  const std::size_t bytes = size * count;
  if (bytes > sink->limit - sink->written) {
    sink->too_large = true;
    return 0;
  }
  const std::size_t put = std::fwrite(data, 1, bytes, sink->file);
  if (put != bytes && sink->write_error.empty()) sink->write_error = platform::last_error_text();
  sink->written += put;
  return put;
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

}  // namespace

std::string info_text(CURL* h, CURLINFO what) {
  char* text = nullptr;
  if (curl_library().easy_getinfo(h, what, &text) == CURLE_OK && text) return text;
  return {};
}

// Options both kinds of transfer share. Redirects stay on the web: http or https only, and never
// from https down to plain http.
void common_options(CURL* h, const std::string& url, const std::string& base_url) {
  const TransferSettings& s = transfer_settings();
  curl_library().easy_setopt(h, CURLOPT_URL, url.c_str());
  curl_library().easy_setopt(h, CURLOPT_FAILONERROR, 1L);
  curl_library().easy_setopt(h, CURLOPT_FOLLOWLOCATION, 1L);
  curl_library().easy_setopt(h, CURLOPT_MAXREDIRS, 5L);
  curl_library().easy_setopt(h, CURLOPT_CONNECTTIMEOUT, s.connect_timeout_s);
  curl_library().easy_setopt(h, CURLOPT_NOSIGNAL, 1L);
  curl_library().easy_setopt(h, CURLOPT_PROTOCOLS_STR, "http,https");
  curl_library().easy_setopt(h, CURLOPT_REDIR_PROTOCOLS_STR,
                             base_url.rfind("https://", 0) == 0 ? "https" : "http,https");
  if (!s.ca_file.empty())
    curl_library().easy_setopt(h, CURLOPT_CAINFO, s.ca_file.c_str());
  else if (system_ca_folder_known())
    curl_library().easy_setopt(h, CURLOPT_CAINFO, nullptr);
}

int show_file_progress(void* context, double total, double now, double, double) {
  auto* ctx = static_cast<ProgressContext*>(context);
  if (ctx->stop && ctx->stop->load()) return 1;
  DisplayChannels* d = ctx->display;
  if (!d) return 0;
  d->show_bar(control::file_bar);
  int position = 0;
  if (total > 0) {
    const double share = static_cast<float>(now) / static_cast<float>(total) * 1000.0f;
    position = static_cast<int>(share < 1000.0 ? share : 1000.0);
  }
  d->set_bar(control::file_bar, position);
  return 0;
}

ProbeResult probe_host(const std::string& base_url, const std::atomic<std::uint8_t>* winner_found,
                       const std::atomic<bool>* stop) {
  ProbeResult r;
  CURL* h = transfer_settings().create_handle();
  if (!h) {
    r.error = "Failed to init CURL handle";
    return r;
  }
  const std::string url = base_url + manifest_file_name + cache_busting_query();
  common_options(h, url, base_url);
  curl_library().easy_setopt(h, CURLOPT_RANGE, "0-0");
  curl_library().easy_setopt(h, CURLOPT_WRITEFUNCTION, discard_body);
  curl_library().easy_setopt(h, CURLOPT_WRITEDATA, nullptr);
  curl_library().easy_setopt(h, CURLOPT_TIMEOUT, transfer_settings().probe_timeout_s);
  curl_library().easy_setopt(h, CURLOPT_NOPROGRESS, 0L);
  curl_library().easy_setopt(h, CURLOPT_PROGRESSFUNCTION, stop_when_found);
  ProbeStop probe_stop{winner_found, stop};
  curl_library().easy_setopt(h, CURLOPT_PROGRESSDATA, &probe_stop);
  const CURLcode rc = curl_library().easy_perform(h);

  long code = 0;
  curl_library().easy_getinfo(h, CURLINFO_RESPONSE_CODE, &code);
  r.http_code = static_cast<std::int32_t>(code);
  curl_off_t length = -1;
  curl_library().easy_getinfo(h, CURLINFO_CONTENT_LENGTH_DOWNLOAD_T, &length);
  r.length = static_cast<double>(length);
  r.content_type = info_text(h, CURLINFO_CONTENT_TYPE);
  r.ip = info_text(h, CURLINFO_PRIMARY_IP);
  r.effective_url = info_text(h, CURLINFO_EFFECTIVE_URL);
  double seconds = 0;
  curl_library().easy_getinfo(h, CURLINFO_TOTAL_TIME, &seconds);
  r.elapsed_ms = seconds * 1000;
  curl_library().easy_cleanup(h);

  if (rc != CURLE_OK) {
    r.error = curl_library().easy_strerror(rc);
  } else if (r.content_type.find("text/html") != std::string::npos ||
             r.content_type.find("xhtml") != std::string::npos) {
    r.error = "answered with a web page (" + r.content_type + "), not the patch manifest";
  } else {
    r.ok = true;
  }
  return r;
}

DownloadResult download_file(const std::string& base_url, const std::string& relative_path, CURL* h,
                             DisplayChannels* progress_display, std::uint64_t max_bytes,
                             const std::atomic<bool>* stop) {
  DownloadResult r;
  const FilePath target(relative_path);
  if (!is_safe_relative_path(target)) {
    r.error = "Failed to open output file: " + relative_path;
    return r;
  }
  create_folders_on_the_way(target.text().substr(0, target.text().find_last_of('\\') + 1));
  const std::string url = base_url + relative_path + cache_busting_query();
  std::FILE* file = platform::create_fresh_file(target.text());
  if (!file) {
    r.local_failure = true;
    r.error = "Failed to open output file: " + relative_path + " (" + platform::last_error_text() + ")";
    return r;
  }
  // Archives arrive in pieces of libcurl's buffer; the disk sees few large writes instead. The
  // buffer is handed in: without one the C library keeps its small default whatever size is asked.
  const std::unique_ptr<char[]> write_buffer(new char[download_write_block]);
  std::setvbuf(file, write_buffer.get(), _IOFBF, download_write_block);
  Sink sink{file, max_bytes, 0, false, {}};
  CURLcode rc = CURLE_BAD_FUNCTION_ARGUMENT;
  ProgressContext ctx{url, progress_display, stop};
  if (h) {
    const TransferSettings& s = transfer_settings();
    curl_library().easy_reset(h);
    common_options(h, url, base_url);
    curl_library().easy_setopt(h, CURLOPT_WRITEFUNCTION, write_to_file);
    curl_library().easy_setopt(h, CURLOPT_WRITEDATA, &sink);
    curl_library().easy_setopt(h, CURLOPT_BUFFERSIZE, static_cast<long>(download_write_block));
    curl_library().easy_setopt(h, CURLOPT_TIMEOUT, 0L);
    curl_library().easy_setopt(h, CURLOPT_LOW_SPEED_LIMIT, s.low_speed_limit);
    curl_library().easy_setopt(h, CURLOPT_LOW_SPEED_TIME, s.low_speed_time_s);
    // A declared length beyond the bound is refused before the body; the write callback catches a
    // body without one.
    if (max_bytes < static_cast<std::uint64_t>(INT64_MAX))
      curl_library().easy_setopt(h, CURLOPT_MAXFILESIZE_LARGE, static_cast<curl_off_t>(max_bytes));
    if (progress_display || stop) {
      curl_library().easy_setopt(h, CURLOPT_NOPROGRESS, 0L);
      curl_library().easy_setopt(h, CURLOPT_PROGRESSFUNCTION, show_file_progress);
      curl_library().easy_setopt(h, CURLOPT_PROGRESSDATA, &ctx);
    } else {
      curl_library().easy_setopt(h, CURLOPT_NOPROGRESS, 1L);
    }
    rc = curl_library().easy_perform(h);
  }
  const bool closed = std::fclose(file) == 0;
  if (rc == CURLE_OK && !closed) {
    rc = CURLE_WRITE_ERROR;  // the last bytes did not reach the disk
    sink.write_error = platform::last_error_text();
  }

  if (h) {
    long code = 0;
    curl_library().easy_getinfo(h, CURLINFO_RESPONSE_CODE, &code);
    r.http_code = static_cast<std::int32_t>(code);
    r.content_type = info_text(h, CURLINFO_CONTENT_TYPE);
    r.effective_url = info_text(h, CURLINFO_EFFECTIVE_URL);
  }
  if (rc == CURLE_OK) {
    r.ok = true;
    return r;
  }
  platform::remove_file(target.text());
  if (sink.too_large || rc == CURLE_FILESIZE_EXCEEDED) {
    r.too_large = true;
    r.error = "the update server sent more than " + std::to_string(max_bytes) +
              " bytes, more than this file can be";
    return r;
  }
  r.error = curl_library().easy_strerror(rc);
  if (rc == CURLE_WRITE_ERROR && !sink.write_error.empty()) {
    r.local_failure = true;
    r.error += ": " + relative_path + ": " + sink.write_error;
    return r;
  }
  if (r.http_code > 0) r.error += " (http " + std::to_string(r.http_code) + ")";
  return r;
}
