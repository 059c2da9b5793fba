// Figures for ravenmoor-publish on a generated game folder (1 GiB by default: text-like files,
// structured binary tables and incompressible data, from a KiB to about 100 MiB), beside the
// reference: the same files compressed with zlib level 6 by two processes. Prints both; no verdict.
//
//   build/release/bench/publish_bench [--mib N] [--keep]
//
// The data is made once per size in $TMPDIR/ravenmoor-publish-bench and reused by later runs;
// --keep leaves the outputs there for inspection.
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>
#include <zlib.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <random>
#include <string>
#include <vector>

namespace fs = std::filesystem;

namespace {

enum class Kind { text, table, random };
const char* const kind_names[] = {"text-like", "binary tables", "incompressible"};

struct GameFile {
  fs::path path;
  std::uint64_t size;
  Kind kind;
};

// Word soup with line breaks: scripts, configuration and localisation files.
void fill_text(std::vector<char>& buf, std::mt19937_64& rng) {
  static std::vector<std::string> words = [] {
    std::mt19937_64 r(7);
    std::vector<std::string> w;
    for (int i = 0; i < 4000; ++i) {
      std::string s;
      for (int j = 0, n = 2 + static_cast<int>(r() % 9); j < n; ++j) s += static_cast<char>('a' + r() % 26);
      w.push_back(s);
    }
    return w;
  }();
  std::size_t at = 0;
  while (at < buf.size()) {
    const std::uint64_t r = rng();
    // Skewed choice: a few words are frequent, as in real text.
    const std::string& w = words[((r & 63) * ((r >> 6) & 63)) % words.size()];
    const std::size_t n = std::min(w.size(), buf.size() - at);
    std::memcpy(buf.data() + at, w.data(), n);
    at += n;
    if (at < buf.size()) buf[at++] = (r >> 20) % 12 == 0 ? '\n' : ' ';
  }
}

// Fixed-size records with small fields: item tables, maps, meshes.
void fill_table(std::vector<char>& buf, std::mt19937_64& rng, std::uint32_t first_id) {
  for (std::size_t at = 0; at + 16 <= buf.size(); at += 16) {
    const std::uint64_t r = rng();
    const std::uint32_t fields[4] = {first_id++, static_cast<std::uint32_t>(r & 255),
                                     static_cast<std::uint32_t>((r >> 8) % 1000),
                                     static_cast<std::uint32_t>(r >> 40)};
    std::memcpy(buf.data() + at, fields, 16);
  }
}

void fill_random(std::vector<char>& buf, std::mt19937_64& rng) {
  std::size_t at = 0;
  for (; at + 8 <= buf.size(); at += 8) {
    const std::uint64_t v = rng();
    std::memcpy(buf.data() + at, &v, 8);
  }
  for (; at < buf.size(); ++at) buf[at] = static_cast<char>(rng());
}

void write_file(const fs::path& path, std::uint64_t size, Kind kind, std::mt19937_64& rng) {
  fs::create_directories(path.parent_path());
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  std::vector<char> block;
  for (std::uint64_t left = size, id = 0; left > 0;) {
    block.resize(static_cast<std::size_t>(std::min<std::uint64_t>(left, 4 << 20)));
    if (kind == Kind::text) fill_text(block, rng);
    if (kind == Kind::table) fill_table(block, rng, static_cast<std::uint32_t>(id));
    if (kind == Kind::random) fill_random(block, rng);
    out.write(block.data(), static_cast<std::streamsize>(block.size()));
    left -= block.size();
    id += block.size() / 16;
  }
}

// 1500 small files (1 KiB to 1 MiB) and large ones (1 MiB to 100 MiB) up to the total, sizes
// spread evenly on a log scale, kinds mixed by chance.
std::vector<GameFile> plan_files(const fs::path& game, std::uint64_t total) {
  std::mt19937_64 rng(2024);
  auto log_uniform = [&](double lo, double hi) {
    return static_cast<std::uint64_t>(
        std::exp(std::log(lo) + (std::log(hi) - std::log(lo)) * (rng() % 1000000) / 1e6));
  };
  const char* folders[] = {"data", "gfx", "sfx", "ost", "data/maps", "gfx/ui"};
  std::vector<GameFile> files;
  std::uint64_t sum = 0;
  for (int i = 0; sum < total; ++i) {
    std::uint64_t size = i < 1500 ? log_uniform(1 << 10, 1 << 20) : log_uniform(1 << 20, 100 << 20);
    size = std::min(size, total - sum);
    const auto kind = static_cast<Kind>(rng() % 3);
    files.push_back({game / folders[rng() % 6] / ("file" + std::to_string(i) + ".bin"), size, kind});
    sum += size;
  }
  return files;
}

double seconds_since(std::chrono::steady_clock::time_point start) {
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

// Processor time (user and system) of the children that ended so far: on a machine shared with
// other work it says what a run costs even when the wall-clock time says more about the neighbours.
double children_cpu_seconds() {
  rusage usage{};
  ::getrusage(RUSAGE_CHILDREN, &usage);
  auto s = [](const timeval& t) { return static_cast<double>(t.tv_sec) + t.tv_usec / 1e6; };
  return s(usage.ru_utime) + s(usage.ru_stime);
}

std::uint64_t tree_size(const fs::path& root) {
  std::uint64_t n = 0;
  for (const auto& e : fs::recursive_directory_iterator(root))
    if (e.is_regular_file()) n += e.file_size();
  return n;
}

// Runs a program with its output sent to /dev/null; returns its exit status.
int run_quietly(const std::vector<std::string>& args) {
  std::fflush(stdout);  // or the child's freopen prints the parent's pending output again
  const pid_t child = ::fork();
  if (child == 0) {
    std::freopen("/dev/null", "w", stdout);
    std::vector<char*> argv;
    for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    ::execv(argv[0], argv.data());
    ::_exit(127);
  }
  int status = 0;
  ::waitpid(child, &status, 0);
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

// The reference: each file read whole and deflated with zlib level 6 into its own output file.
void zlib6_compress(const std::vector<const GameFile*>& files, const fs::path& game, const fs::path& out) {
  std::vector<unsigned char> in_buf, out_buf;
  for (const GameFile* f : files) {
    std::ifstream in(f->path, std::ios::binary);
    in_buf.resize(f->size);
    in.read(reinterpret_cast<char*>(in_buf.data()), static_cast<std::streamsize>(f->size));
    uLongf out_size = compressBound(static_cast<uLong>(f->size));
    out_buf.resize(out_size);
    compress2(out_buf.data(), &out_size, in_buf.data(), static_cast<uLong>(f->size), 6);
    const fs::path target = out / (f->path.lexically_relative(game).string() + ".z");
    fs::create_directories(target.parent_path());
    std::ofstream(target, std::ios::binary).write(reinterpret_cast<char*>(out_buf.data()), out_size);
  }
}

}  // namespace

int main(int argc, char** argv) {
  std::uint64_t mib = 1024;
  bool keep = false;
  for (int i = 1; i < argc; ++i) {
    if (std::strcmp(argv[i], "--mib") == 0 && i + 1 < argc) mib = std::strtoull(argv[++i], nullptr, 10);
    if (std::strcmp(argv[i], "--keep") == 0) keep = true;
  }
  const fs::path root = fs::temp_directory_path() / "ravenmoor-publish-bench";
  const fs::path game = root / ("game-" + std::to_string(mib));
  const fs::path launcher = root / "launcher.exe";
  const fs::path out = root / "out", reference_out = root / "reference";

  const std::vector<GameFile> files = plan_files(game, mib << 20);
  const fs::path made = root / ("game-" + std::to_string(mib) + ".complete");
  if (!fs::exists(made)) {
    std::printf("making %zu files (%llu MiB) in %s ...\n", files.size(), static_cast<unsigned long long>(mib),
                game.c_str());
    std::fflush(stdout);
    fs::remove_all(game);
    std::mt19937_64 rng(1);
    for (const auto& f : files) write_file(f.path, f.size, f.kind, rng);
    write_file(launcher, 3 << 20, Kind::table, rng);
    std::ofstream(made).put('\n');
  }
  std::uint64_t by_kind[3] = {};
  for (const auto& f : files) by_kind[static_cast<int>(f.kind)] += f.size;
  std::printf("game folder: %zu files, %.0f MiB (", files.size(), static_cast<double>(mib));
  for (int k = 0; k < 3; ++k)
    std::printf("%s%s %.0f MiB", k ? ", " : "", kind_names[k], by_kind[k] / 1048576.0);
  std::printf(
      "), largest %.1f MiB\n",
      std::max_element(files.begin(), files.end(), [](auto& a, auto& b) { return a.size < b.size; })->size /
          1048576.0);
  const double gib = static_cast<double>(mib) / 1024;

  // ravenmoor-publish, from an empty output folder, then again with nothing changed.
  fs::remove_all(out);
  double cpu = children_cpu_seconds();
  auto start = std::chrono::steady_clock::now();
  const int status = run_quietly(
      {RAVENMOOR_PUBLISH, "--version", "1", "--launcher", launcher.string(), game.string(), out.string()});
  const double publish_s = seconds_since(start);
  const double publish_cpu = children_cpu_seconds() - cpu;
  if (status != 0) {
    std::printf("ravenmoor-publish failed with status %d\n", status);
    return 1;
  }
  const std::uint64_t publish_bytes = tree_size(out);
  cpu = children_cpu_seconds();
  start = std::chrono::steady_clock::now();
  run_quietly(
      {RAVENMOOR_PUBLISH, "--version", "1", "--launcher", launcher.string(), game.string(), out.string()});
  const double rerun_s = seconds_since(start);
  const double rerun_cpu = children_cpu_seconds() - cpu;

  // Reference: zlib level 6 in two processes, the files shared out by size, largest first.
  fs::remove_all(reference_out);
  std::vector<const GameFile*> order;
  for (const auto& f : files) order.push_back(&f);
  std::sort(order.begin(), order.end(), [](auto* a, auto* b) { return a->size > b->size; });
  std::vector<const GameFile*> halves[2];
  std::uint64_t half_bytes[2] = {};
  for (const GameFile* f : order) {
    const int h = half_bytes[0] <= half_bytes[1] ? 0 : 1;
    halves[h].push_back(f);
    half_bytes[h] += f->size;
  }
  cpu = children_cpu_seconds();
  start = std::chrono::steady_clock::now();
  pid_t children[2];
  std::fflush(stdout);
  for (int h = 0; h < 2; ++h) {
    children[h] = ::fork();
    if (children[h] == 0) {
      zlib6_compress(halves[h], game, reference_out);
      ::_exit(0);
    }
  }
  for (pid_t c : children) ::waitpid(c, nullptr, 0);
  const double reference_s = seconds_since(start);
  const double reference_cpu = children_cpu_seconds() - cpu;
  const std::uint64_t reference_bytes = tree_size(reference_out);

  const double input = static_cast<double>(mib << 20);
  std::printf("%ld hardware threads; per GiB of input: wall-clock s, processor s (user + system)\n",
              ::sysconf(_SC_NPROCESSORS_ONLN));
  std::printf(
      "ravenmoor-publish:             %6.2f s/GiB wall, %6.2f s/GiB processor, output %.1f%% of input\n",
      publish_s / gib, publish_cpu / gib, 100.0 * publish_bytes / input);
  std::printf("  again, nothing changed:      %6.2f s/GiB wall, %6.2f s/GiB processor\n", rerun_s / gib,
              rerun_cpu / gib);
  std::printf(
      "zlib level 6, two processes:   %6.2f s/GiB wall, %6.2f s/GiB processor, output %.1f%% of input\n",
      reference_s / gib, reference_cpu / gib, 100.0 * reference_bytes / input);
  std::printf("ravenmoor-publish is %.2fx as fast (wall clock), %.2fx (processor time)\n",
              reference_s / publish_s, reference_cpu / publish_cpu);

  if (!keep) {
    fs::remove_all(out);
    fs::remove_all(reference_out);
  }
  return 0;
}
