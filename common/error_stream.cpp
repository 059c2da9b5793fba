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
      if (queued_.empty()) written_.notify_all();
    }
  }

  std::mutex lock_;
  std::condition_variable wake_, written_;
  std::deque<std::string> queued_;
  bool writing_ = false;
  bool ending_ = false;
  bool failed_ = false;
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
