#pragma once
// Display channels that remember every call, for checking what the pipeline showed.
#include <functional>
#include <mutex>
#include <string>
#include <vector>

#include "common/display.h"

class RecordingDisplay final : public DisplayChannels {
 public:
  struct Call {
    enum Kind { text, bar, show, box } kind;
    int id;
    std::string value;  // text, or the bar position in decimal
    bool operator==(const Call&) const = default;
  };

  void set_control_text(int id, std::string_view text) override { add({Call::text, id, std::string(text)}); }
  void set_bar_position(int id, int position) override { add({Call::bar, id, std::to_string(position)}); }
  void show_control(int id) override { add({Call::show, id, {}}); }
  // Recorded with the style as id and "caption|text" as value; on_box runs while the box is "open".
  void message_box(std::string_view text, std::string_view caption, unsigned style) override {
    add({Call::box, static_cast<int>(style), std::string(caption) + "|" + std::string(text)});
    if (on_box) on_box();
  }
  std::function<void()> on_box;

  std::vector<Call> calls() const {
    std::lock_guard lock(mutex_);
    return calls_;
  }
  std::vector<std::string> texts(int id) const {
    std::vector<std::string> out;
    for (const auto& c : calls())
      if (c.kind == Call::text && c.id == id) out.push_back(c.value);
    return out;
  }
  std::vector<int> bar_positions(int id) const {
    std::vector<int> out;
    for (const auto& c : calls())
      if (c.kind == Call::bar && c.id == id) out.push_back(std::stoi(c.value));
    return out;
  }

 private:
  void add(Call c) {
    std::lock_guard lock(mutex_);
    calls_.push_back(std::move(c));
  }
  mutable std::mutex mutex_;
  std::vector<Call> calls_;
};
