#include "common/parallel.h"

#include <algorithm>
#include <atomic>
#include <system_error>
#include <thread>
#include <vector>

#include "platform/system_info.h"

std::vector<std::thread> start_threads(unsigned threads, const std::function<void(unsigned)>& work) {
  std::vector<std::thread> pool;
  pool.reserve(threads);
  std::vector<unsigned> refused;
  for (unsigned t = 0; t < threads; ++t) {
    try {
      pool.emplace_back(work, t);
    } catch (const std::system_error&) {
      refused.push_back(t);
    }
  }
  for (unsigned t : refused) work(t);
  return pool;
}

void run_on_threads(unsigned threads, const std::function<void(unsigned)>& work) {
  for (auto& thread : start_threads(threads, work)) thread.join();
}

void parallel_for(std::uint32_t count, const std::function<void(std::uint32_t)>& body, unsigned max_threads) {
  if (count == 0) return;
  unsigned threads = max_threads != 0 ? max_threads : platform::hardware_threads();
  if (threads == 0) threads = 1;
  threads = std::min<unsigned>(threads, count);
  std::atomic<std::uint32_t> next{0};
  run_on_threads(threads, [&](unsigned) {
    for (;;) {
      const std::uint32_t i = next.fetch_add(1);
      if (i >= count) return;
      body(i);
    }
  });
}
