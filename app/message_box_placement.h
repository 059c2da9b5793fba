#pragma once
#include "app/controls.h"

struct BoxPosition {
  int x, y;
  bool operator==(const BoxPosition&) const = default;
};

// Where a message box of the given size goes beside the launcher window: centred 8 pixels above it,
// else below, else to its right, else to its left, and always inside the monitor's work area.
BoxPosition place_message_box(int box_width, int box_height, const ScreenRect& launcher,
                              const ScreenRect& work);
