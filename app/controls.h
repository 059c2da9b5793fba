#pragma once
// The window's controls as the launcher's behaviour sees them: addressed by the ids of the dialog
// template, with no toolkit in sight. Each frontend (terminal, GTK, Win32) maps the ids to its own
// widgets. Display-channel writes come from worker threads and must return only once the window has
// taken them; every other call comes from the window's own thread.
#include <functional>
#include <string>
#include <string_view>

#include "common/display.h"
#include "common/window_resources.h"

namespace control {
constexpr int play_zenith = IDC_PLAY_ZENITH;
constexpr int play_solstice = IDC_PLAY_SOLSTICE;
constexpr int windowed = IDC_WINDOWED;
constexpr int double_size = IDC_DOUBLE_SIZE;
constexpr int borderless = IDC_BORDERLESS;
constexpr int english = IDC_ENGLISH;
constexpr int spanish = IDC_SPANISH;
constexpr int options_group = IDC_OPTIONS_GROUP;
constexpr int language_group = IDC_LANGUAGE_GROUP;
constexpr int refresh = IDC_REFRESH;
constexpr int fix_dll = IDC_FIX_DLL;
}  // namespace control

struct ScreenRect {
  int left = 0, top = 0, right = 0, bottom = 0;
  int width() const { return right - left; }
  int height() const { return bottom - top; }
  bool operator==(const ScreenRect&) const = default;
};

struct ScreenSize {
  int width = 0, height = 0;
};

class Controls : public DisplayChannels {
 public:
  virtual void show(int id, bool visible) = 0;
  virtual void enable(int id, bool enabled) = 0;
  virtual void set_check(int id, bool checked) = 0;
  virtual bool is_checked(int id) = 0;
  virtual void set_bar_range(int id, int low, int high) = 0;

  virtual void start_timer(int id, unsigned milliseconds) = 0;
  virtual void stop_timer(int id) = 0;
  virtual void enable_tooltips() = 0;
  virtual void redraw() = 0;
  virtual void bring_to_front() = 0;
  // Destroys the window; the frontend's event loop then ends.
  virtual void close() = 0;

  // A message box placed beside the launcher window (see place_message_box) rather than centred.
  virtual void message_box_beside_window(std::string_view text, std::string_view caption, unsigned style) = 0;
  virtual ScreenSize primary_screen_size() = 0;

  // What a worker thread calls once its run has ended, so that the poll timers tick at once instead
  // of at their next period; it may be called after the window is gone. Empty where the frontend
  // keeps the plain period.
  virtual std::function<void()> run_end_waker() { return {}; }
};
