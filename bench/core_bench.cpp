// Figures for the hot paths of an update check, each beside a plain reference measured in the same
// run: hashing a cached file against reading it and against hashing memory, validating a game folder
// against reading it on two threads, and parsing a large manifest.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <sys/resource.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "common/display.h"
#include "update/hash.h"
#include "update/manifest.h"
#include "update/validation.h"

namespace fs = std::filesystem;

namespace {

// Discards everything the measured code shows.
class NullDisplay final : public DisplayChannels {
 public:
  void set_control_text(int, std::string_view) override {}
  void set_bar_position(int, int) override {}
  void show_control(int) override {}
  void message_box(std::string_view, std::string_view, unsigned) override {}
};

const fs::path& work_folder() {
  static const fs::path dir = [] {
    fs::path d = fs::temp_directory_path() / "ravenmoor-bench";
    fs::create_directories(d);
    return d;
  }();
  return dir;
}

void write_random_file(const fs::path& path, std::size_t size, std::uint32_t seed) {
  if (fs::exists(path) && fs::file_size(path) == size) return;
  std::mt19937 rng(seed);
  std::vector<std::uint32_t> block(1 << 18);
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  for (std::size_t left = size; left > 0;) {
    for (auto& w : block) w = rng();
    const std::size_t n = std::min(left, block.size() * 4);
    out.write(reinterpret_cast<const char*>(block.data()), static_cast<std::streamsize>(n));
    left -= n;
  }
}

double cpu_seconds() {
  rusage u{};
  getrusage(RUSAGE_SELF, &u);
  return static_cast<double>(u.ru_utime.tv_sec + u.ru_stime.tv_sec) +
         static_cast<double>(u.ru_utime.tv_usec + u.ru_stime.tv_usec) / 1e6;
}

// Processor time of the whole process per GiB handled: steadier than the clock on a busy machine.
void count_cpu(benchmark::State& state, double start, std::size_t bytes) {
  const double gib = static_cast<double>(state.iterations()) * static_cast<double>(bytes) / (1u << 30);
  state.counters["cpu_s_per_GiB"] = (cpu_seconds() - start) / gib;
}

// Reads the whole file with read() into one reused buffer; returns the bytes read.
std::size_t read_whole(const char* path, std::vector<unsigned char>& buf, bool hash, std::uint32_t* out) {
  const int fd = ::open(path, O_RDONLY);
  if (fd < 0) return 0;
  Murmur3Stream h;
  std::size_t total = 0;
  for (;;) {
    const ssize_t n = ::read(fd, buf.data(), buf.size());
    if (n <= 0) break;
    if (hash) h.update(buf.data(), static_cast<std::size_t>(n));
    total += static_cast<std::size_t>(n);
  }
  ::close(fd);
  if (out) *out = h.finish();
  return total;
}

// ---- one 256 MiB file ------------------------------------------------------------------------

constexpr std::size_t big_size = 256u << 20;

const std::string& big_file() {
  static const std::string path = [] {
    const fs::path p = work_folder() / "big.bin";
    write_random_file(p, big_size, 1);
    std::vector<unsigned char> buf(1 << 20);
    read_whole(p.c_str(), buf, false, nullptr);  // into the page cache
    return p.string();
  }();
  return path;
}

void BM_HashFile(benchmark::State& state) {
  const std::string& path = big_file();
  const double cpu = cpu_seconds();
  for (auto _ : state) benchmark::DoNotOptimize(hash_file(path));
  count_cpu(state, cpu, big_size);
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * big_size));
}
BENCHMARK(BM_HashFile)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_ReadOnly(benchmark::State& state) {
  const std::string& path = big_file();
  std::vector<unsigned char> buf(128 * 1024);
  const double cpu = cpu_seconds();
  for (auto _ : state) benchmark::DoNotOptimize(read_whole(path.c_str(), buf, false, nullptr));
  count_cpu(state, cpu, big_size);
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * big_size));
}
BENCHMARK(BM_ReadOnly)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_MurmurInMemory(benchmark::State& state) {
  std::vector<unsigned char> data(big_size);
  std::mt19937 rng(2);
  for (auto& b : data) b = static_cast<unsigned char>(rng());
  const double cpu = cpu_seconds();
  for (auto _ : state) benchmark::DoNotOptimize(murmur3_x86_32(data.data(), data.size(), 0));
  count_cpu(state, cpu, big_size);
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * big_size));
}
BENCHMARK(BM_MurmurInMemory)->Unit(benchmark::kMillisecond)->UseRealTime();

// ---- a game folder of 2,000 files, 1 GiB, and one of 64 MiB
// ------------------------------------------------------

constexpr int folder_files = 2000;

struct GameFolder {
  fs::path root;
  std::vector<PatchEntry> rows;
  std::vector<std::string> files;  // relative, "/" separators
  std::size_t bytes = 0;
};

const GameFolder& game_folder() {
  static const GameFolder g = [] {
    GameFolder f;
    f.root = work_folder() / "game";
    fs::create_directories(f.root / "data");
    // Sizes from a few KiB to a few MiB adding up to 1 GiB: many small files, some large ones.
    std::mt19937 rng(3);
    std::vector<double> weights(folder_files);
    double sum = 0;
    for (auto& w : weights) sum += (w = std::exp(std::uniform_real_distribution<double>(0, 7)(rng)));
    std::vector<unsigned char> buf(1 << 20);
    // One file of 64 MiB besides, so that the path for large files is measured too.
    for (int i = 0; i <= folder_files; ++i) {
      const auto size = i == folder_files
                            ? std::size_t{64} << 20
                            : static_cast<std::size_t>(weights[i] / sum * static_cast<double>(1u << 30));
      const std::string rel = "data/f" + std::to_string(i) + ".pak";
      write_random_file(f.root / rel, size, static_cast<std::uint32_t>(100 + i));
      PatchEntry e;
      e.path = FilePath(rel);
      e.size = static_cast<std::uint32_t>(size);
      e.expected_hash = "00000000";
      f.rows.push_back(e);
      f.files.push_back(rel);
      f.bytes += size;
      read_whole((f.root / rel).c_str(), buf, false, nullptr);
    }
    return f;
  }();
  return g;
}

long peak_rss_kib() {
  std::ifstream in("/proc/self/status");
  std::string line;
  while (std::getline(in, line))
    if (line.rfind("VmHWM:", 0) == 0) return std::stol(line.substr(6));
  return -1;
}

void reset_peak_rss() { std::ofstream("/proc/self/clear_refs") << "5"; }

void BM_ValidateFiles(benchmark::State& state) {
  const GameFolder& g = game_folder();
  const fs::path previous = fs::current_path();
  fs::current_path(g.root);
  std::vector<PatchEntry> rows = g.rows;
  ValidationPolicy policy;
  policy.refresh_requested = true;
  NullDisplay display;
  std::mutex lock;
  const long before = peak_rss_kib();
  reset_peak_rss();
  const long base = peak_rss_kib();
  const double cpu = cpu_seconds();
  for (auto _ : state) validate_files(rows, policy, display, lock);
  count_cpu(state, cpu, g.bytes);
  const long peak = peak_rss_kib();
  fs::current_path(previous);
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * g.bytes));
  state.counters["peak_rss_growth_MiB"] = static_cast<double>(peak - base) / 1024.0;
  state.counters["rss_before_MiB"] = static_cast<double>(before) / 1024.0;
}
BENCHMARK(BM_ValidateFiles)->Unit(benchmark::kMillisecond)->UseRealTime();

// The reference: the same files read with read() into one reused buffer per thread and hashed, on two
// threads taking files one at a time.
void BM_ReferenceReadAndHashTwoThreads(benchmark::State& state) {
  const GameFolder& g = game_folder();
  const double cpu = cpu_seconds();
  for (auto _ : state) {
    std::atomic<int> next{0};
    auto work = [&] {
      std::vector<unsigned char> buf(128 * 1024);
      for (std::size_t i; (i = static_cast<std::size_t>(next.fetch_add(1))) < g.files.size();) {
        std::uint32_t h = 0;
        read_whole((g.root / g.files[i]).c_str(), buf, true, &h);
        benchmark::DoNotOptimize(h);
      }
    };
    std::thread a(work), b(work);
    a.join();
    b.join();
  }
  count_cpu(state, cpu, g.bytes);
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * g.bytes));
}
BENCHMARK(BM_ReferenceReadAndHashTwoThreads)->Unit(benchmark::kMillisecond)->UseRealTime();

// ---- a manifest of 100,000 rows ---------------------------------------------------------------

void BM_ParseManifest(benchmark::State& state) {
  const fs::path dir = work_folder() / "manifest";
  fs::create_directories(dir);
  {
    std::ofstream out(dir / "Patch.txt", std::ios::binary);
    out << "launcher.ver*57\r\nravenmoor.launcher_2.exe*0A1B2C3D*2345678\r\n";
    for (int i = 0; i < 100000; ++i)
      out << "data/sub" << i % 97 << "/file_" << i << ".pak*7F3A9C21*" << 1000 + i << "\r\n";
  }
  const fs::path previous = fs::current_path();
  fs::current_path(dir);
  for (auto _ : state) {
    PatchManifest m;
    benchmark::DoNotOptimize(m.parse_manifest());
    if (m.rows.size() != 100000) state.SkipWithError("wrong row count");
  }
  fs::current_path(previous);
}
BENCHMARK(BM_ParseManifest)->Unit(benchmark::kMillisecond);

// The nothing-changed start's bookkeeping: 100,000 rows of files that are not there, of which only the
// important files would be read.
void BM_ValidateFastPath(benchmark::State& state) {
  std::vector<PatchEntry> rows;
  for (int i = 0; i < 100000; ++i) {
    char path[40];
    std::snprintf(path, sizeof path, "rows%03d/r%07d.dat", i % 500, i);
    rows.push_back(PatchEntry{"7F3A9C21", static_cast<std::uint32_t>(1000 + i), false, FilePath(path)});
  }
  ValidationPolicy policy;
  policy.upd_version = 3;
  policy.launcher_ver = 3;
  policy.important_files = {FilePath("Zenith.exe")};
  NullDisplay display;
  std::mutex lock;
  for (auto _ : state) validate_files(rows, policy, display, lock);
  if (!rows.back().valid) state.SkipWithError("row not valid");
}
BENCHMARK(BM_ValidateFastPath)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
