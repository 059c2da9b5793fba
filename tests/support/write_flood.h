#pragma once
// Threads that write the display channels as fast as they can, as the validation threads and the
// progress of a fast download do: status line, detail line and both bars, until the flood ends.
#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include "common/display.h"

class WriteFlood {
 public:
  explicit WriteFlood(DisplayChannels& display, int threads = 4) {
    for (int t = 0; t < threads; ++t) {
      threads_.emplace_back([this, &display, t] {
        const int line = t % 2 ? control::detail_line : control::status_line;
        const int bar = t % 2 ? control::file_bar : control::overall_bar;
        for (int n = 0; !stop_; ++n) {
          display.set_status(line, "data/file" + std::to_string(n) + ".pak");
          display.set_bar(bar, n % 1000);
          ++writes_;
        }
      });
    }
  }
  ~WriteFlood() { stop(); }
  WriteFlood(const WriteFlood&) = delete;
  WriteFlood& operator=(const WriteFlood&) = delete;

  // Ends the flood: when this returns, no thread of it writes any more.
  void stop() {
    stop_ = true;
    for (auto& t : threads_)
      if (t.joinable()) t.join();
  }
  // Rounds of one text and one bar position written so far.
  long writes() const { return writes_; }

 private:
  std::atomic<bool> stop_{false};
  std::atomic<long> writes_{0};
  std::vector<std::thread> threads_;
};
