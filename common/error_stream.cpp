#include "common/error_stream.h"

#include <condition_variable>
#include <cstdio>
#include <deque>
#include <mutex>
#include <system_error>
#include <thread>

namespace {

class ErrorWriter {
 public:
  ~ErrorWriter() {
    {
      std::lock_guard lock(lock_);
      ending_ = true;
    }
    wake_.notify_all();
    if (thread_.joinable()) thread_.join();
  }

  void queue(std::string text) {
    std::unique_lock lock(lock_);
    if (taker_) return taker_(std::move(text));
    if (!thread_.joinable() && !failed_) {
      try {
        thread_ = std::thread([this] { write_all(); });
      } catch (const std::system_error&) {
        failed_ = true;
      }
    }
    if (failed_) {
      // Without a thread of its own the text is written here, as it would be without this writer.
      std::fwrite(text.data(), 1, text.size(), stderr);
      return;
    }
    queued_.push_back(std::move(text));
    wake_.notify_all();
  }

  void flush() {
    std::unique_lock lock(lock_);
    written_.wait(lock, [this] { return queued_.empty() && !writing_; });
  }

  void take(std::function<void(std::string)> taker) {
    std::unique_lock lock(lock_);
    // A text being written goes out whole before the taker's drawing starts; those behind it are the
    // taker's.
    written_.wait(lock, [this] { return !writing_; });
    taker_ = std::move(taker);
    if (!taker_) return;
    while (!queued_.empty()) {
      taker_(std::move(queued_.front()));
      queued_.pop_front();
    }
    written_.notify_all();
  }

 private:
  void write_all() {
    std::unique_lock lock(lock_);
    for (;;) {
      wake_.wait(lock, [this] { return ending_ || !queued_.empty(); });
      if (queued_.empty()) return;
      std::string text = std::move(queued_.front());
      queued_.pop_front();
      writing_ = true;
      lock.unlock();
      std::fwrite(text.data(), 1, text.size(), stderr);
      lock.lock();
      writing_ = false;
      written_.notify_all();
    }
  }

  std::mutex lock_;
  std::condition_variable wake_, written_;
  std::deque<std::string> queued_;
  bool writing_ = false;
  bool ending_ = false;
  bool failed_ = false;
  std::function<void(std::string)> taker_;
  std::thread thread_;
};

ErrorWriter& writer() {
  static ErrorWriter instance;
  return instance;
}

}  // namespace

void queue_error_text(std::string text) {
  if (!text.empty()) writer().queue(std::move(text));
}

void flush_error_text() { writer().flush(); }

void take_error_text(std::function<void(std::string)> taker) { writer().take(std::move(taker)); }
