#include "common/transfer_meter.h"

#include <cmath>
#include <cstdio>

std::string byte_text(std::uint64_t bytes) {
  if (bytes < 1024) return std::to_string(bytes) + (bytes == 1 ? " byte" : " bytes");
  static const char* const units[] = {"KB", "MB", "GB", "TB"};
  double value = static_cast<double>(bytes) / 1024.0;
  int unit = 0;
  while (value >= 1024.0 && unit < 3) {
    value /= 1024.0;
    ++unit;
  }
  char text[32];
  std::snprintf(text, sizeof text, value < 10.0 && unit >= 2 ? "%.2f %s" : "%.1f %s", value, units[unit]);
  return text;
}

std::string duration_text(std::uint64_t seconds) {
  char text[48];
  if (seconds < 60)
    std::snprintf(text, sizeof text, "%u s", static_cast<unsigned>(seconds));
  else if (seconds < 3600)
    std::snprintf(text, sizeof text, "%u min %02u s", static_cast<unsigned>(seconds / 60),
                  static_cast<unsigned>(seconds % 60));
  else
    std::snprintf(text, sizeof text, "%llu h %02u min", static_cast<unsigned long long>(seconds / 3600),
                  static_cast<unsigned>(seconds % 3600 / 60));
  return text;
}

std::string transfer_text(std::uint64_t done, std::uint64_t total, double bytes_per_second) {
  if (total > 0 && done > total) done = total;
  std::string text = byte_text(done);
  if (total > 0) text += " of " + byte_text(total);
  if (bytes_per_second < 0) return text;
  text += ", " + byte_text(static_cast<std::uint64_t>(std::llround(bytes_per_second))) + "/s";
  if (total > 0 && bytes_per_second >= 1.0) {
    // Rounded up: "0 s left" while bytes are still missing would be a promise broken.
    const double left = static_cast<double>(total - done) / bytes_per_second;
    text += ", " + duration_text(static_cast<std::uint64_t>(std::ceil(left))) + " left";
  }
  return text;
}

void TransferMeter::start(std::uint64_t total, DisplayChannels* display, Clock::time_point now) {
  std::lock_guard lock(lock_);
  total_ = total;
  done_ = 0;
  started_ = now;
  shown_ = now;
  samples_.assign(1, {now, 0});
  display_ = display;
  running_ = true;
}

void TransferMeter::add(std::int64_t bytes, Clock::time_point now) {
  std::string shown;
  DisplayChannels* display = nullptr;
  {
    std::lock_guard lock(lock_);
    if (!running_) return;
    done_ += bytes;
    if (done_ < 0) done_ = 0;
    if (now - samples_.back().at >= refresh_interval) samples_.push_back({now, done_});
    // One sample older than the window stays as the start of the span the speed is taken over.
    while (samples_.size() > 2 && now - samples_[1].at >= smoothing) samples_.pop_front();
    if (display_ && now - shown_ >= refresh_interval) {
      shown_ = now;
      shown = text_locked(now);
      display = display_;
    }
  }
  if (display) display->set_status(control::transfer_line, shown);
}

void TransferMeter::finish() {
  DisplayChannels* display = nullptr;
  {
    std::lock_guard lock(lock_);
    display = running_ ? display_ : nullptr;
    running_ = false;
  }
  if (display) display->set_status(control::transfer_line, "");
}

std::string TransferMeter::text(Clock::time_point now) {
  std::lock_guard lock(lock_);
  return text_locked(now);
}

std::uint64_t TransferMeter::done() {
  std::lock_guard lock(lock_);
  return static_cast<std::uint64_t>(done_);
}

std::string TransferMeter::text_locked(Clock::time_point now) {
  double speed = -1;
  if (now - started_ >= first_guess) {
    const Sample& from = samples_.front();
    const double seconds = std::chrono::duration<double>(now - from.at).count();
    if (seconds > 0) speed = static_cast<double>(done_ - from.done) / seconds;
    if (speed < 0) speed = 0;
  }
  return transfer_text(static_cast<std::uint64_t>(done_), total_, speed);
}
