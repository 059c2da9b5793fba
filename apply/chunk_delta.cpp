#include "apply/chunk_delta.h"

#include <cstdio>
#include <memory>
#include <optional>
#include <unordered_map>
#include <vector>

#include "platform/file_system.h"
#include "update/chunk_index.h"
#include "update/chunk_inflate.h"
#include "update/hash.h"
#include "update/sha256.h"

namespace {

// The compressed bytes asked for in one request at most: neighbouring chunks are asked for together
// up to this, and the answer is held in memory while its chunks are inflated.
constexpr std::uint64_t max_range_bytes = 8u << 20;
constexpr std::size_t copy_buffer_bytes = 1u << 20;

using Fallback = DeltaFallback;

Fallback host_fallback(std::string why, std::uint64_t fetched) {
  return {std::move(why), fetched, false, false};
}

// The chunks of the new file that are fetched together: first to last of the index.
struct Run {
  std::size_t first = 0, last = 0;
};

// Neighbouring chunks the old file lacks, whose compressed bytes follow one another, in runs of at most
// max_range_bytes; a chunk larger than that alone is refused.
Result<std::vector<Run>, Fallback> runs_to_fetch(const ChunkIndex& index, const std::vector<bool>& held) {
  std::vector<Run> runs;
  std::uint64_t run_bytes = 0;
  for (std::size_t i = 0; i < index.chunks.size(); ++i) {
    if (held[i]) continue;
    const ChunkEntry& c = index.chunks[i];
    if (c.packed_length > max_range_bytes)
      return failure(host_fallback("a chunk of the index is too large to fetch alone", 0));
    const bool joins =
        !runs.empty() && runs.back().last + 1 == i && run_bytes + c.packed_length <= max_range_bytes &&
        index.chunks[i - 1].packed_offset + index.chunks[i - 1].packed_length == c.packed_offset;
    if (joins) {
      runs.back().last = i;
      run_bytes += c.packed_length;
    } else {
      runs.push_back({i, i});
      run_bytes = c.packed_length;
    }
  }
  return runs;
}

// The new file as it is written, with its size and hashes taken from the bytes written.
class Assembly {
 public:
  Assembly(const std::string& file, const ZipCheck& check) : file_(file), check_(check) {
    const std::size_t cut = file.find_last_of("\\/");
    out_ = platform::create_unique_file(cut == std::string::npos ? "" : file.substr(0, cut + 1), temporary_);
    if (!check.sha256.empty()) sha_.emplace();
  }
  ~Assembly() {
    if (out_) std::fclose(out_);
    if (!temporary_.empty() && !kept_) platform::remove_file(temporary_);
  }
  Assembly(const Assembly&) = delete;
  Assembly& operator=(const Assembly&) = delete;

  bool opened() const { return out_ != nullptr; }
  bool write(std::span<const std::uint8_t> bytes) {
    if (written_ + bytes.size() > check_.max_size) return false;
    if (std::fwrite(bytes.data(), 1, bytes.size(), out_) != bytes.size()) {
      write_failed_ = true;
      return false;
    }
    murmur_.update(bytes.data(), bytes.size());
    if (sha_) sha_->update(bytes.data(), bytes.size());
    written_ += bytes.size();
    return true;
  }
  bool write_failed() const { return write_failed_; }
  std::uint64_t written() const { return written_; }

  // Puts the file in place (or leaves it staged) once it is what the row says; why not, otherwise.
  Result<void, Fallback> finish() {
    const bool closed = std::fclose(out_) == 0;
    out_ = nullptr;
    if (!closed) return failure(Fallback{"the new file could not be written", 0, true, false});
    if (check_.size && written_ != *check_.size)
      return failure(host_fallback("the chunks made a file of another size", 0));
    if (!check_.hash.empty() && hash_text(murmur_.finish()) != check_.hash)
      return failure(host_fallback("the chunks made a file of another hash", 0));
    if (sha_ && sha_->finish() != check_.sha256)
      return failure(host_fallback("the chunks made a file the signed statement does not name", 0));
    if (check_.staged) {
      *check_.staged = temporary_;
      kept_ = true;
      return {};
    }
    if (!platform::replace_file(temporary_, file_))
      return failure(
          Fallback{"the new file could not take its name: " + platform::last_error_text(), 0, true, false});
    kept_ = true;
    return {};
  }

 private:
  std::string file_;
  const ZipCheck& check_;
  std::string temporary_;
  std::FILE* out_ = nullptr;
  Murmur3Stream murmur_;
  std::optional<Sha256Stream> sha_;
  std::uint64_t written_ = 0;
  bool write_failed_ = false;
  bool kept_ = false;
};

class DeltaRun {
 public:
  explicit DeltaRun(const DeltaJob& job) : job_(job) {}

  Result<DeltaOutcome, Fallback> go() {
    Result<ChunkIndex, Fallback> index = fetch_index();
    if (!index) return failure(index.error());
    if (index->size != job_.check.size.value_or(index->size))
      return fall_back("the index is of a file of another size");
    auto old = cut_file(job_.file, job_.sizes);
    if (!old) return fall_back("the old file cannot be read: " + old.error());
    std::unordered_map<std::string, const Chunk*> old_at;  // by hash
    for (const Chunk& c : *old) old_at.emplace(key(c.hash), &c);
    std::vector<bool> held(index->chunks.size());
    std::vector<std::uint64_t> from(index->chunks.size());
    for (std::size_t i = 0; i < index->chunks.size(); ++i) {
      const auto it = old_at.find(key(index->chunks[i].hash));
      held[i] = it != old_at.end() && it->second->length == index->chunks[i].length;
      if (held[i]) from[i] = it->second->offset;
    }
    auto runs = runs_to_fetch(*index, held);
    if (!runs) return fall_back(runs.error().why);
    if (job_.planned) {
      std::uint64_t to_fetch = outcome_.fetched;
      for (const Run& r : *runs)
        for (std::size_t k = r.first; k <= r.last; ++k) to_fetch += index->chunks[k].packed_length;
      job_.planned(to_fetch);
    }
    return assemble(*index, held, from, *runs);
  }

 private:
  static std::string key(const ChunkHash& h) { return {h.begin(), h.end()}; }

  Fallback fallback(std::string why) const {
    Fallback f = host_fallback(std::move(why), outcome_.fetched);
    f.stopped = job_.stop && job_.stop->load();
    return f;
  }
  Result<DeltaOutcome, Fallback> fall_back(std::string why) const {
    return failure(fallback(std::move(why)));
  }

  DownloadRequest request(const std::string& path) const {
    DownloadRequest q;
    q.base_url = job_.host;
    q.path = path;
    q.stop = job_.stop;
    q.connections_opened = job_.connections_opened;
    return q;
  }

  void count(std::uint64_t bytes) {
    outcome_.fetched += bytes;
    if (job_.fetched) job_.fetched(outcome_.fetched);
  }

  Result<ChunkIndex, Fallback> fetch_index() {
    std::string text;
    DownloadRequest q = request(chunk_index_path(job_.archive_path));
    q.memory = &text;
    q.max_bytes = max_chunk_index_bytes;
    const DownloadResult got = download(q, job_.handle);
    count(got.received);
    if (!got.ok()) {
      const std::string why =
          got.http_code == 404 ? "the host has no index for it" : "no index: " + got.problem.detail;
      return failure(fallback(why));
    }
    auto index = parse_chunk_index(text);
    if (!index) return failure(fallback("the index cannot be used: " + index.error()));
    return std::move(index).value();
  }

  // The compressed bytes of a run of chunks, by one range request; the host must answer with exactly
  // that range.
  Result<std::string, Fallback> fetch_run(const ChunkIndex& index, const Run& run) {
    const std::uint64_t begin = index.chunks[run.first].packed_offset;
    const ChunkEntry& last = index.chunks[run.last];
    const std::uint64_t end = last.packed_offset + last.packed_length;
    std::string bytes;
    DownloadRequest q = request(job_.archive_path);
    q.memory = &bytes;
    q.range = std::to_string(begin) + "-" + std::to_string(end - 1);
    q.max_bytes = end - begin;
    const DownloadResult got = download(q, job_.handle);
    count(got.received);
    if (!got.ok()) return failure(fallback("a range of the archive: " + got.problem.detail));
    if (got.http_code != 206 || !got.content_range)
      return failure(
          fallback("the host ignored the range request (http " + std::to_string(got.http_code) + ")"));
    if (got.content_range->first != begin || got.content_range->last + 1 != end ||
        bytes.size() != end - begin)
      return failure(fallback("the host answered another range than the one asked for"));
    outcome_.archive_size = got.content_range->length;
    return bytes;
  }

  Result<DeltaOutcome, Fallback> assemble(const ChunkIndex& index, const std::vector<bool>& held,
                                          const std::vector<std::uint64_t>& from,
                                          const std::vector<Run>& runs) {
    std::FILE* old = platform::open_file(job_.file, "rb");
    if (!old) return fall_back("the old file cannot be read: " + platform::last_error_text());
    // Closed before the new file takes the old one's name: Windows refuses to replace an open file.
    std::unique_ptr<std::FILE, int (*)(std::FILE*)> close_old(old, &std::fclose);
    Assembly out(job_.file, job_.check);
    if (!out.opened())
      return failure(Fallback{"the new file cannot be created: " + platform::last_error_text(),
                              outcome_.fetched, true, false});
    std::vector<std::uint8_t> buffer(copy_buffer_bytes);
    std::size_t next_run = 0;
    for (std::size_t i = 0; i < index.chunks.size();) {
      if (job_.stop && job_.stop->load()) return fall_back("stopped");
      const ChunkEntry& c = index.chunks[i];
      if (held[i]) {
        if (!copy_old(old, from[i], c.length, out, buffer))
          return written_or_host(out, "the old file changed while it was read");
        outcome_.reused += c.length;
        ++i;
        continue;
      }
      const Run run = runs[next_run++];
      auto bytes = fetch_run(index, run);
      if (!bytes) return failure(bytes.error());
      const std::uint64_t base = index.chunks[run.first].packed_offset;
      for (std::size_t k = run.first; k <= run.last; ++k) {
        const ChunkEntry& n = index.chunks[k];
        ChunkInflater inflater(n.length, n.hash,
                               [&](std::span<const std::uint8_t> piece) { return out.write(piece); });
        const auto* at = reinterpret_cast<const std::uint8_t*>(bytes->data()) + (n.packed_offset - base);
        Check fed = inflater.feed({at, static_cast<std::size_t>(n.packed_length)});
        if (fed) fed = inflater.finish();
        if (!fed) return written_or_host(out, "a chunk of the archive: " + fed.error());
      }
      i = run.last + 1;
    }
    std::fclose(close_old.release());
    Result<void, Fallback> placed = out.finish();
    if (!placed) {
      Fallback f = placed.error();
      f.fetched = outcome_.fetched;
      return failure(std::move(f));
    }
    return outcome_;
  }

  // A failed write is this computer's; anything else what the host sent.
  Result<DeltaOutcome, Fallback> written_or_host(const Assembly& out, std::string why) const {
    if (out.write_failed())
      return failure(Fallback{"the new file could not be written: " + platform::last_error_text(),
                              outcome_.fetched, true, false});
    return fall_back(std::move(why));
  }

  static bool copy_old(std::FILE* old, std::uint64_t offset, std::uint64_t length, Assembly& out,
                       std::vector<std::uint8_t>& buffer) {
    if (!platform::seek_file(old, offset)) return false;
    while (length > 0) {
      const std::size_t n = static_cast<std::size_t>(std::min<std::uint64_t>(length, buffer.size()));
      if (std::fread(buffer.data(), 1, n, old) != n) return false;
      if (!out.write({buffer.data(), n})) return false;
      length -= n;
    }
    return true;
  }

  const DeltaJob& job_;
  DeltaOutcome outcome_;
};

}  // namespace

std::string chunk_index_path(const std::string& archive_path) { return archive_path + ".chunks"; }

bool delta_worth_trying(const std::string& file, std::uint64_t row_size, std::uint64_t min_size) {
  return row_size >= min_size && platform::file_size(file) > 0;
}

Result<DeltaOutcome, DeltaFallback> bring_by_chunks(const DeltaJob& job) { return DeltaRun(job).go(); }
