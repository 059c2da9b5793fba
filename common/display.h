#pragma once
// The window's display channels that background threads write: two status lines and two bars.
// A write returns once the window holds it. Threads write thousands of times a second, so a window
// may keep only the latest value of each channel and draw it up to about a tenth of a second later;
// the player's clicks and keys never queue behind the writes. Frontends implement the three
// primitive calls.
#include <string>
#include <string_view>

#include "common/window_resources.h"

namespace control {
constexpr int overall_bar = IDC_OVERALL_BAR;
constexpr int file_bar = IDC_FILE_BAR;
constexpr int status_line = IDC_STATUS_LINE;
constexpr int detail_line = IDC_DETAIL_LINE;
}  // namespace control

// Message box styles, with the values of the Windows message box flags they stand for.
namespace box {
constexpr unsigned ok = 0x00;
constexpr unsigned icon_error = 0x10;
constexpr unsigned icon_warning = 0x30;
constexpr unsigned icon_information = 0x40;
}  // namespace box

class DisplayChannels {
 public:
  virtual ~DisplayChannels() = default;

  virtual void set_control_text(int id, std::string_view text) = 0;
  virtual void set_bar_position(int id, int position) = 0;
  virtual void show_control(int id) = 0;
  // A modal message box; returns when the player has closed it. Blocks only the calling thread.
  virtual void message_box(std::string_view text, std::string_view caption, unsigned style) = 0;

  void set_status(int line, std::string_view text) { set_control_text(line, text); }
  // Sending the larger value first makes the bar jump to the position instead of animating to it.
  void set_bar(int bar, int position) {
    set_bar_position(bar, position + 1);
    set_bar_position(bar, position);
  }
  void show_bar(int bar) { show_control(bar); }
};
