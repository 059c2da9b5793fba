#pragma once
// The GTK launcher window behind make_gtk_frontend(). Only ui/gtk sees this header: the rest of the
// program knows the window as a Frontend, and tests look at it through GtkProbe.
#include <gtk/gtk.h>

#include <condition_variable>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <string_view>
#include <thread>

#include "app/launcher_app.h"
#include "app/window_layout.h"

// Each control's widget carries its control id under this key.
inline constexpr const char* control_id_key = "ravenmoor-control-id";

class GtkFrontend final : public Frontend {
 public:
  // Call on the thread that will run run_modal: that thread owns every widget.
  GtkFrontend();
  ~GtkFrontend() override;
  GtkFrontend(const GtkFrontend&) = delete;
  GtkFrontend& operator=(const GtkFrontend&) = delete;

  void run_modal(LauncherDlg& dlg) override;

  void set_control_text(int id, std::string_view text) override;
  void set_bar_position(int id, int position) override;
  void show_control(int id) override;
  void message_box(std::string_view text, std::string_view caption, unsigned style) override;

  void show(int id, bool visible) override;
  void enable(int id, bool enabled) override;
  void set_check(int id, bool checked) override;
  bool is_checked(int id) override;
  void set_bar_range(int id, int low, int high) override;
  void start_timer(int id, unsigned milliseconds) override;
  void stop_timer(int id) override;
  void enable_tooltips() override;
  void redraw() override;
  void bring_to_front() override;
  void close() override;
  void message_box_beside_window(std::string_view text, std::string_view caption, unsigned style) override;
  ScreenSize primary_screen_size() override;

  // The widget of a control id; null for an unknown id or once the window is gone.
  GtkWidget* widget(int id) const;
  GtkWidget* window() const { return window_; }
  // What the tooltip of a control shows: a wrapping label, or null when the control has no text.
  GtkWidget* tooltip_content(int id);
  // A tooltip label for text, wrapped at the tooltip width when it is wider.
  static GtkWidget* tooltip_label(const std::string& text);
  // Runs fn on the window's thread and returns once it has run; on that thread itself, runs it at once.
  void run_on_main(std::function<void()> fn);
  // Queues fn for the window's thread and returns at once. Calls still queued when the window's loop
  // ends are dropped.
  void post_to_main(std::function<void()> fn);
  bool on_main_thread() const { return std::this_thread::get_id() == main_thread_; }

  struct MainCall;
  struct Bar {
    int low = 0, high = 100;
  };

 private:
  void build_window();
  // The top-level window: caption, decorations and the signals of the window as a whole.
  void make_top_window();
  // One control of the layout's kind, not yet placed.
  GtkWidget* make_control(const TemplateControl& c);
  void command(int id);
  void window_destroyed();
  // modal: the window takes no input while the box is open (a box of the window's own thread).
  GtkWidget* make_box(const std::string& text, const std::string& caption, unsigned style, bool modal);
  void run_box(GtkWidget* box, bool modal);
  void place_beside_window(GtkWidget* box);
  // Queues a call for the window's thread, under calls_lock_; null once calls are no longer taken.
  std::shared_ptr<MainCall> queue_call(std::function<void()> fn);
  // Ends the hand-over of calls from other threads: pending ones are dropped and their callers freed.
  void stop_taking_calls();
  void remove_timers();

  static void on_clicked(GtkButton* button, gpointer self);
  static gboolean on_query_tooltip(GtkWidget* widget, gint x, gint y, gboolean keyboard, GtkTooltip* tooltip,
                                   gpointer self);
  static gboolean on_key_press(GtkWidget* widget, GdkEventKey* event, gpointer self);
  static void on_destroy(GtkWidget* widget, gpointer self);
  static gboolean on_timer(gpointer ticket);
  static gboolean on_main_call(gpointer ticket);

  std::thread::id main_thread_;
  GtkWidget* window_ = nullptr;
  // Keeps the radio pair able to show neither choice, as the window does before its settings load.
  GtkWidget* no_language_ = nullptr;
  std::map<int, GtkWidget*> widgets_;
  std::map<int, Bar> bars_;
  std::map<int, guint> timers_;
  LauncherDlg* dlg_ = nullptr;
  GMainLoop* loop_ = nullptr;
  bool setting_check_ = false;
  bool tooltips_ = false;

  std::mutex calls_lock_;
  std::condition_variable call_done_;
  std::set<std::shared_ptr<MainCall>> pending_;
  bool taking_calls_ = true;
};
