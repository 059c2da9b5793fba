#pragma once
// A look into the GTK window for tests, in plain C++ values so that a test needs no GTK headers.
// Every call may come from any thread: it runs on the window's thread and returns what it saw there.
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "app/controls.h"
#include "app/launcher_app.h"

class GtkFrontend;

class GtkProbe {
 public:
  // frontend: made by make_gtk_frontend(). Construct on the window's thread, before run_modal.
  explicit GtkProbe(Frontend& frontend);
  ~GtkProbe();
  GtkProbe(const GtkProbe&) = delete;
  GtkProbe& operator=(const GtkProbe&) = delete;

  struct Control {
    bool exists = false;
    std::string kind;  // "bar", "text", "group", "check", "radio", "button"
    std::string text;
    bool visible = false, enabled = false, checked = false;
    bool drawn = false;  // visible, and not covered (a status line under the other one is not drawn)
    double fraction = 0;
    ScreenRect place;      // where the window puts it, relative to the window's client area
    ScreenRect allocated;  // where it ended up after layout (empty while hidden)
    bool has_tooltip = false;
  };
  Control control(int id);

  struct Window {
    bool exists = false, visible = false, resizable = true;
    std::string title;
    ScreenRect client;  // screen rectangle of the client area
    ScreenRect frame;   // screen rectangle with the window manager's frame
  };
  Window window();

  struct Box {
    std::string title, text;
    std::string kind;  // "warning", "error", "info", "question", "other"
    std::string icon;  // icon name shown beside the text, empty for none
    bool modal = false;
    bool mapped = false;
    ScreenRect frame;
  };
  // The message box on screen, if one is.
  std::optional<Box> open_box();
  // Presses OK on the open message box.
  void answer_box();

  // What a control's tooltip shows: its text and the width it is laid out at, or nothing.
  struct Tooltip {
    std::string text;
    int width = 0;
    bool wraps = false;
  };
  std::optional<Tooltip> tooltip_of(int id);
  // How the window would lay out a tooltip of that text.
  Tooltip tooltip_for_text(const std::string& text);
  // The tooltip GTK has on screen now, if any.
  std::optional<Tooltip> shown_tooltip();
  // Moves the pointer onto the middle of a control.
  void hover(int id);

  // Clicks a button or check box as the player would. Returns at once: the click may open a message
  // box that waits for the player.
  void click(int id);
  // Closes the window with its close box.
  void close_window();
  // Presses Escape in the window.
  void press_escape();
  ScreenRect work_area();

  // Returns once the window has been painted after this call.
  void wait_painted();

  // Every change the window's thread made to a display control, in order: "text <t>" for the two
  // status lines, "fraction <f>" (three decimals) for the bars, "shown"/"hidden" for all four. Read
  // without going through the window's thread, so it shows what had arrived when a writer returned.
  std::vector<std::string> history(int id) const;

  // Runs fn on the window's thread: waits for it, or (post) only queues it.
  void run(std::function<void()> fn);
  void post(std::function<void()> fn);

 private:
  friend struct ProbeSignals;
  void record(int id, std::string change);

  GtkFrontend& frontend_;
  mutable std::mutex history_lock_;
  std::map<int, std::vector<std::string>> history_;
};
