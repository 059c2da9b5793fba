#include "app/message_box_placement.h"

#include <algorithm>

BoxPosition place_message_box(int w, int h, const ScreenRect& launcher, const ScreenRect& work) {
  const int l = launcher.left, t = launcher.top, r = launcher.right, b = launcher.bottom;
  int x = l + (launcher.width() - w) / 2;
  int y = t - h - 8;
  if (y < work.top) {
    y = b + 8;
    if (y + h > work.bottom) {
      x = r + 8;
      y = t;
      if (x + w > work.right) x = l - w - 8;
    }
  }
  x = std::max(x, work.left);
  x = std::min(x, work.right - w);
  y = std::max(y, work.top);
  y = std::min(y, work.bottom - h);
  return {x, y};
}
