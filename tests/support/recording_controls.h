#pragma once
// Controls that keep the state a window would show and record what happened, for driving the
// window's behaviour without a toolkit. Timers are ticked by hand.
#include <functional>
#include <map>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include "app/launcher_app.h"

class RecordingControls : public Frontend {
 public:
  struct Box {
    std::string text, caption;
    unsigned style;
    bool beside_window;
  };

  RecordingControls() {
    for (int id : {control::file_bar, control::options_group, control::borderless, control::windowed,
                   control::double_size, control::language_group, control::english, control::spanish,
                   control::play_zenith, control::play_solstice, control::fix_dll, control::refresh})
      hidden.insert(id);
    disabled.insert(control::double_size);
  }

  void set_control_text(int id, std::string_view text) override {
    std::lock_guard lock(mutex);
    texts[id] = std::string(text);
  }
  void set_bar_position(int id, int position) override {
    std::lock_guard lock(mutex);
    bars[id].push_back(position);
  }
  void show_control(int id) override { show(id, true); }
  void message_box(std::string_view text, std::string_view caption, unsigned style) override {
    {
      std::lock_guard lock(mutex);
      boxes.push_back({std::string(text), std::string(caption), style, false});
    }
    if (on_box) on_box();
  }
  void show(int id, bool visible) override {
    std::lock_guard lock(mutex);
    if (visible)
      hidden.erase(id);
    else
      hidden.insert(id);
  }
  void enable(int id, bool enabled) override {
    if (enabled)
      disabled.erase(id);
    else
      disabled.insert(id);
  }
  void set_check(int id, bool checked) override {
    if (checked)
      checks.insert(id);
    else
      checks.erase(id);
  }
  bool is_checked(int id) override { return checks.count(id) != 0; }
  void set_bar_range(int id, int low, int high) override { ranges[id] = {low, high}; }
  void start_timer(int id, unsigned ms) override { timers[id] = ms; }
  void stop_timer(int id) override { timers.erase(id); }
  void enable_tooltips() override { tooltips = true; }
  void redraw() override {}
  void bring_to_front() override { ++brought_to_front; }
  void close() override { closed = true; }
  void message_box_beside_window(std::string_view text, std::string_view caption, unsigned style) override {
    {
      std::lock_guard lock(mutex);
      boxes.push_back({std::string(text), std::string(caption), style, true});
    }
    if (on_box) on_box();
  }
  ScreenSize primary_screen_size() override { return screen; }
  void run_modal(LauncherDlg& dlg) override {
    dlg.OnCreate();
    if (run) run(dlg);
  }

  // The player clicks a check box: it toggles itself, then the window hears of it.
  void click(LauncherDlg& dlg, int id) {
    if (id == control::windowed || id == control::borderless || id == control::double_size) {
      if (disabled.count(id)) return;
      set_check(id, !is_checked(id));
    }
    dlg.OnCommand(id);
  }

  bool visible(int id) {
    std::lock_guard lock(mutex);
    return hidden.count(id) == 0;
  }
  std::string text(int id) {
    std::lock_guard lock(mutex);
    return texts[id];
  }

  std::mutex mutex;
  std::map<int, std::string> texts;
  std::map<int, std::vector<int>> bars;
  std::map<int, std::pair<int, int>> ranges;
  std::set<int> hidden, disabled, checks;
  std::map<int, unsigned> timers;
  std::vector<Box> boxes;
  std::function<void()> on_box;
  std::function<void(LauncherDlg&)> run;
  ScreenSize screen{1920, 1080};
  bool tooltips = false;
  bool closed = false;
  int brought_to_front = 0;
};
