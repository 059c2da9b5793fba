#pragma once
// A look into the Win32 launcher window for tests, in plain C++ values so that a test needs no
// windows.h. Any thread may call it: the system answers questions about another thread's windows by
// asking that thread, so an answer is what the window's thread had taken when it was asked.
#include <optional>
#include <string>
#include <vector>

#include "app/controls.h"

class Win32Probe {
 public:
  // The window that run_modal of a frontend of this process shows, once it exists.
  bool window_exists() const;

  struct Window {
    bool exists = false, visible = false;
    std::string title;
    unsigned style = 0;
    ScreenRect frame;   // screen rectangle with caption and border
    ScreenRect client;  // screen rectangle of the client area
    std::string font;   // face name of the font the template asks for
    int font_points = 0;
  };
  Window window() const;

  struct Control {
    bool exists = false;
    std::string class_name;  // as registered, in lower case
    std::string text;        // in the system's 8-bit code page
    std::wstring wide_text;
    unsigned style = 0;  // window style bits, WS_VISIBLE and WS_DISABLED included
    unsigned ex_style = 0;
    bool visible = false, enabled = false, checked = false;
    int bar_position = 0, bar_low = 0, bar_high = 0;
    ScreenRect place;  // relative to the window's client area
  };
  Control control(int id) const;
  // A control's text and a bar's position, each with a single question to the window's thread, which
  // answers it before it takes anything else from its queue.
  std::string text(int id) const;
  int bar_position(int id) const;
  // Where the dialog manager puts a control given in the template's dialog units: position and size
  // are converted each on its own.
  ScreenRect from_dialog_units(int x, int y, int width, int height) const;

  struct Box {
    std::string title, text;
    std::string icon;  // "error", "warning", "information", "question" or "" for none
    bool owned_by_window = false;
    ScreenRect frame;
  };
  // A message box of this process on screen, if one is.
  std::optional<Box> open_box() const;
  // Presses its OK button.
  void answer_box() const;

  // Clicks a button, check box or radio button as the player would; returns at once, since the click
  // may open a message box that waits for the player.
  void click(int id) const;
  // The same, returning once the window has handled the click: only for clicks that open no box.
  void click_and_wait(int id) const;
  // Closes the window with its close box, or with a key of the dialog (Escape, Enter).
  void close_window() const;
  void press_escape() const;

  // The tooltip's answer for a control, asked the way the tooltip control asks: by the control's
  // window while the pointer is on it, or by its id and rectangle (a disabled control). Also gives
  // the width limit the window set on the tooltip in answering.
  struct TooltipAnswer {
    std::string text;
    int max_width = -1;
  };
  TooltipAnswer tooltip_request(int id, bool by_window) const;
  // Number of tools the tooltip control holds; 0 before the window enabled tooltips.
  int tooltip_tools() const;
  // The tooltip on screen, if one is, with its text.
  std::optional<std::string> shown_tooltip() const;
  // Moves the pointer to the middle of a control, the way a mouse does.
  void hover(int id) const;

  // Dialog template 102 as the running executable holds it.
  struct TemplateItem {
    int id = 0;
    std::string class_name;  // in lower case; the system's classes by their names
    std::string text;        // in the system's 8-bit code page
    std::wstring wide_text;
    unsigned style = 0, ex_style = 0;
    int x = 0, y = 0, width = 0, height = 0;
  };
  struct DialogTemplate {
    bool found = false;
    unsigned style = 0;
    int width = 0, height = 0;
    std::string caption, font;
    int font_points = 0;
    std::vector<TemplateItem> items;
  };
  DialogTemplate dialog_template() const;

  // Keeps the window's thread busy for that long, from the moment it takes this request; returns at
  // once. A write that only queued its change returns before the change is made.
  void hold_window_thread(int milliseconds) const;

  ScreenRect work_area() const;
  // The system's 8-bit code page.
  unsigned code_page() const;
  // The string-table text of the running executable with that id, or nothing.
  std::optional<std::string> resource_string(unsigned id) const;
};
