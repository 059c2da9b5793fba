#include "common/transfer_meter.h"

#include <algorithm>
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
  files_.clear();
  followed_ = 0;
  std::lock_guard written(display_lock_);
  written_sequence_ = 0;
}

void TransferMeter::add_locked(std::int64_t bytes, Clock::time_point now) {
  done_ += bytes;
  if (done_ < 0) done_ = 0;
  if (now - samples_.back().at >= refresh_interval) samples_.push_back({now, done_});
  // One sample older than the window stays as the start of the span the speed is taken over.
  while (samples_.size() > 2 && now - samples_[1].at >= smoothing) samples_.pop_front();
}

void TransferMeter::add(std::int64_t bytes, Clock::time_point now) { add(bytes, 0, now); }

void TransferMeter::add(std::int64_t bytes, FileId file, Clock::time_point now) {
  Shown shown;
  {
    std::lock_guard lock(lock_);
    if (!running_) return;
    add_locked(bytes, now);
    if (const auto f = files_.find(file); f != files_.end()) {
      f->second.done += bytes;
      if (f->second.done < 0) f->second.done = 0;
    }
    shown = shown_locked(now, false);
  }
  show(shown);
}

TransferMeter::FileId TransferMeter::begin_file(std::string label, std::uint64_t size,
                                                Clock::time_point now) {
  Shown shown;
  FileId id = 0;
  {
    std::lock_guard lock(lock_);
    if (!running_) return 0;
    id = ++next_file_;
    files_[id] = File{std::move(label), size, 0};
    follow_locked();
    // The label is written again even when the bar stays on its file: a window that shows the status
    // line and the label in one place then shows the file again after the status line's new count.
    shown = shown_locked(now, true);
  }
  show(shown);
  return id;
}

void TransferMeter::resize_file(FileId file, std::uint64_t size) {
  std::lock_guard lock(lock_);
  const auto f = files_.find(file);
  if (!running_ || f == files_.end()) return;
  total_ = total_ + size >= f->second.size ? total_ + size - f->second.size : 0;
  f->second.size = size;
}

void TransferMeter::end_file(FileId file, Clock::time_point now) {
  Shown shown;
  {
    std::lock_guard lock(lock_);
    const auto f = files_.find(file);
    if (!running_ || f == files_.end()) return;
    if (file != followed_) {
      files_.erase(f);
      return;
    }
    // The file's last state stays in view until another file takes the bar.
    const File ended = std::move(f->second);
    files_.erase(f);
    followed_ = 0;
    if (follow_locked()) {
      shown = shown_locked(now, true);
    } else {
      shown = shown_locked(now, false);
      shown.file = true;
      shown.label = ended.label;
      shown.position = position_locked(ended);
      if (shown.sequence == 0) shown.sequence = ++shown_sequence_;
    }
  }
  show(shown);
}

bool TransferMeter::follow_locked() {
  if (followed_ != 0) return false;
  // The most bytes left; of equals, the file that began first.
  std::uint64_t most = 0;
  for (const auto& [id, f] : files_) {
    const auto done = static_cast<std::uint64_t>(f.done);
    const std::uint64_t left = f.size > done ? f.size - done : 0;
    if (followed_ == 0 || left > most) {
      followed_ = id;
      most = left;
    }
  }
  return followed_ != 0;
}

int TransferMeter::position_locked(const File& file) const {
  if (file.size == 0) return 0;
  const double part = static_cast<double>(file.done) / static_cast<double>(file.size);
  return static_cast<int>(std::min(1.0, part) * 1000.0);
}

TransferMeter::Shown TransferMeter::shown_locked(Clock::time_point now, bool force_file) {
  Shown shown;
  if (!display_) return shown;
  shown.display = display_;
  const bool due = now - shown_ >= refresh_interval;
  if (due) {
    shown_ = now;
    shown.transfer = true;
    shown.transfer_text = text_locked(now);
  }
  if (const auto f = files_.find(followed_); f != files_.end() && (due || force_file)) {
    shown.file = true;
    shown.label = f->second.label;
    shown.position = position_locked(f->second);
  }
  if (shown.transfer || shown.file) shown.sequence = ++shown_sequence_;
  return shown;
}

void TransferMeter::show(const Shown& shown) {
  if (!shown.display || shown.sequence == 0) return;
  // Two threads' states may reach this point in either order; only the newer one is written.
  std::lock_guard lock(display_lock_);
  if (shown.sequence < written_sequence_) return;
  written_sequence_ = shown.sequence;
  if (shown.file) {
    shown.display->set_status(control::detail_line, shown.label);
    shown.display->set_bar(control::file_bar, shown.position);
  }
  if (shown.transfer) shown.display->set_status(control::transfer_line, shown.transfer_text);
}

void TransferMeter::finish() {
  DisplayChannels* display = nullptr;
  {
    std::lock_guard lock(lock_);
    display = running_ ? display_ : nullptr;
    running_ = false;
    files_.clear();
    followed_ = 0;
  }
  if (!display) return;
  std::lock_guard lock(display_lock_);
  written_sequence_ = ~std::uint64_t{0};  // nothing after the end
  display->set_status(control::transfer_line, "");
}

TransferMeter::FileId TransferMeter::followed() {
  std::lock_guard lock(lock_);
  return followed_;
}

int TransferMeter::followed_position() {
  std::lock_guard lock(lock_);
  const auto f = files_.find(followed_);
  return f == files_.end() ? 0 : position_locked(f->second);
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
