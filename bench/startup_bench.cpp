// Figures for what every start does before the window opens: the walk through the game folder that
// removes the launcher's leftover temporary files, on a tree of a game's size (2,000 files in 300
// folders), beside a plain listing of the same tree with std::filesystem as the reference.
#include <benchmark/benchmark.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "apply/leftovers.h"

namespace fs = std::filesystem;

namespace {

constexpr int folder_count = 300;
constexpr int file_count = 2000;

// 300 folders, three levels deep at most, holding 2,000 small files between them.
const fs::path& game_tree() {
  static const fs::path root = [] {
    const fs::path r = fs::temp_directory_path() / "ravenmoor-bench-startup";
    fs::remove_all(r);
    std::vector<fs::path> folders{r};
    for (int i = 1; i < folder_count; ++i) {
      const fs::path& parent = folders[static_cast<std::size_t>((i - 1) / 10)];
      folders.push_back(parent / ("folder" + std::to_string(i)));
    }
    for (const auto& f : folders) fs::create_directories(f);
    for (int i = 0; i < file_count; ++i) {
      std::ofstream(folders[static_cast<std::size_t>(i % folder_count)] /
                    ("file" + std::to_string(i) + ".pak"))
          << i;
    }
    return r;
  }();
  return root;
}

// A start after a clean exit: nothing to remove, every folder read.
void BM_LeftoverWalk(benchmark::State& state) {
  const std::string root = game_tree().string();
  for (auto _ : state) benchmark::DoNotOptimize(remove_leftover_temporaries(root));
  state.counters["files"] = file_count;
  state.counters["folders"] = folder_count;
}
BENCHMARK(BM_LeftoverWalk)->Unit(benchmark::kMillisecond);

// A start after a kill: ten leftovers spread through the tree go as well.
void BM_LeftoverWalkRemovingTen(benchmark::State& state) {
  const fs::path& root = game_tree();
  for (auto _ : state) {
    state.PauseTiming();
    for (int i = 0; i < 10; ++i) {
      std::ofstream(root / ("~ravenmoor-00000000000" + std::to_string(i) + ".tmp")) << i;
    }
    state.ResumeTiming();
    benchmark::DoNotOptimize(remove_leftover_temporaries(root.string()));
  }
}
BENCHMARK(BM_LeftoverWalkRemovingTen)->Unit(benchmark::kMillisecond);

// The reference: the standard library listing the same tree, removing nothing.
void BM_RecursiveListing(benchmark::State& state) {
  const fs::path& root = game_tree();
  for (auto _ : state) {
    std::size_t n = 0;
    for (const auto& e : fs::recursive_directory_iterator(root)) n += e.is_regular_file() ? 1 : 0;
    benchmark::DoNotOptimize(n);
  }
}
BENCHMARK(BM_RecursiveListing)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
