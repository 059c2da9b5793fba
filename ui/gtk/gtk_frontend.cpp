#include "ui/gtk/gtk_frontend.h"

#include <algorithm>

#include "app/message_box_placement.h"
#include "app/window_layout.h"
#include "common/transfer_meter.h"
#include "net/connection_log.h"
#include "ui/gtk/gtk_window.h"

namespace {

// The template is measured in dialog units of "MS Shell Dlg" 8 pt. At 96 dpi that font's base units
// are 6 x 13 pixels, and a dialog unit is a quarter of the width and an eighth of the height, rounded
// to the nearest pixel the way the dialog manager does it.
constexpr int pixels_x(int units) { return (units * 6 + 2) / 4; }
constexpr int pixels_y(int units) { return (units * 13 + 4) / 8; }

constexpr int tooltip_max_width = 350;

// GTK's default theme is drawn for roomier layouts than the template's 8 pt font; this keeps every
// control inside the rectangle the template gives it.
constexpr const char* window_css = R"css(
window.ravenmoor-launcher { font-family: "Tahoma", "DejaVu Sans Condensed", sans-serif; font-size: 8pt; }
window.ravenmoor-launcher button { min-height: 0; min-width: 0; padding: 0 6px; }
window.ravenmoor-launcher checkbutton, window.ravenmoor-launcher radiobutton { min-height: 0; padding: 0; }
window.ravenmoor-launcher check, window.ravenmoor-launcher radio {
  min-width: 13px; min-height: 13px; margin: 0 3px 0 0; }
window.ravenmoor-launcher progressbar trough { min-height: 14px; border-radius: 0; }
window.ravenmoor-launcher progressbar progress { min-height: 14px; border-radius: 0; }
window.ravenmoor-launcher frame > border { border-radius: 0; }
window.ravenmoor-launcher frame > label { margin: 0 2px 0 5px; }
)css";

void install_window_style() {
  static bool installed = false;
  if (installed) return;
  installed = true;
  GtkCssProvider* css = gtk_css_provider_new();
  gtk_css_provider_load_from_data(css, window_css, -1, nullptr);
  gtk_style_context_add_provider_for_screen(gdk_screen_get_default(), GTK_STYLE_PROVIDER(css),
                                            GTK_STYLE_PROVIDER_PRIORITY_APPLICATION);
  g_object_unref(css);
}

// Texts from the game folder (file names above all) need not be UTF-8; GTK draws only UTF-8. Valid
// text passes through unchanged, byte for byte.
std::string valid_utf8(std::string_view text) {
  if (g_utf8_validate(text.data(), static_cast<gssize>(text.size()), nullptr)) return std::string(text);
  gchar* fixed = g_utf8_make_valid(text.data(), static_cast<gssize>(text.size()));
  std::string out(fixed);
  g_free(fixed);
  return out;
}

int control_id(gpointer widget) {
  return GPOINTER_TO_INT(g_object_get_data(G_OBJECT(widget), control_id_key));
}

struct TimerTicket {
  GtkFrontend* self;
  int id;
};

// What the offline warning is placed against: the launcher's frame and work area as they were when
// the box was asked for.
struct BesideWindow {
  ScreenRect launcher;
  ScreenRect work;
};

ScreenRect to_rect(const GdkRectangle& r) { return {r.x, r.y, r.x + r.width, r.y + r.height}; }

gboolean on_box_mapped(GtkWidget* box, GdkEvent*, gpointer data) {
  // The size estimated before showing leaves out the frame the window manager adds; now it is known.
  const auto* beside = static_cast<const BesideWindow*>(data);
  GdkRectangle frame;
  gdk_window_get_frame_extents(gtk_widget_get_window(box), &frame);
  const BoxPosition p = place_message_box(frame.width, frame.height, beside->launcher, beside->work);
  if (p.x != frame.x || p.y != frame.y) gtk_window_move(GTK_WINDOW(box), p.x, p.y);
  return FALSE;
}

}  // namespace

struct GtkFrontend::MainCall {
  std::function<void()> run;
  guint source = 0;
  bool finished = false;
};

namespace {
struct CallTicket {
  GtkFrontend* self;
  std::shared_ptr<GtkFrontend::MainCall> call;
};
}  // namespace

GtkFrontend::GtkFrontend() : main_thread_(std::this_thread::get_id()) { build_window(); }

GtkFrontend::~GtkFrontend() {
  remove_timers();
  stop_taking_calls();
  if (window_) gtk_widget_destroy(window_);
  if (no_language_) g_object_unref(no_language_);
}

void GtkFrontend::build_window() {
  make_top_window();
  GtkWidget* fixed = gtk_fixed_new();
  gtk_widget_set_size_request(fixed, pixels_x(dialog_width), pixels_y(dialog_height));
  gtk_container_add(GTK_CONTAINER(window_), fixed);
  gtk_widget_show(fixed);

  no_language_ = gtk_radio_button_new(nullptr);
  g_object_ref_sink(no_language_);

  for (const TemplateControl& c : window_controls()) {
    GtkWidget* w = make_control(c);
    g_object_set_data(G_OBJECT(w), control_id_key, GINT_TO_POINTER(c.id));
    gtk_widget_set_size_request(w, pixels_x(c.width), pixels_y(c.height));
    gtk_fixed_put(GTK_FIXED(fixed), w, pixels_x(c.x), pixels_y(c.y));
    gtk_widget_set_sensitive(w, c.enabled);
    gtk_widget_set_visible(w, c.visible);
    // Radio buttons carry no command; the window reads them when Play is pressed.
    if (c.kind == ControlKind::check || c.kind == ControlKind::button)
      g_signal_connect_after(w, "clicked", G_CALLBACK(on_clicked), this);
    g_signal_connect(w, "query-tooltip", G_CALLBACK(on_query_tooltip), this);
    widgets_[c.id] = w;
  }
}

void GtkFrontend::make_top_window() {
  install_window_style();
  window_ = gtk_window_new(GTK_WINDOW_TOPLEVEL);
  GtkWindow* window = GTK_WINDOW(window_);
  gtk_style_context_add_class(gtk_widget_get_style_context(window_), "ravenmoor-launcher");
  gtk_window_set_title(window, launcher_title);
  gtk_window_set_resizable(window, FALSE);
  gtk_window_set_position(window, GTK_WIN_POS_CENTER);
  g_signal_connect(window_, "destroy", G_CALLBACK(on_destroy), this);
  g_signal_connect(window_, "key-press-event", G_CALLBACK(on_key_press), this);
  // A caption with the window menu, a minimize box and a close box, and a frame that does not resize.
  g_signal_connect_after(
      window_, "realize", G_CALLBACK(+[](GtkWidget* w, gpointer) {
        GdkWindow* g = gtk_widget_get_window(w);
        gdk_window_set_decorations(
            g, GdkWMDecoration(GDK_DECOR_BORDER | GDK_DECOR_TITLE | GDK_DECOR_MENU | GDK_DECOR_MINIMIZE));
        gdk_window_set_functions(g, GdkWMFunction(GDK_FUNC_MOVE | GDK_FUNC_MINIMIZE | GDK_FUNC_CLOSE));
      }),
      nullptr);
}

GtkWidget* GtkFrontend::make_control(const TemplateControl& c) {
  GtkWidget* w = nullptr;
  switch (c.kind) {
    case ControlKind::bar:
      w = gtk_progress_bar_new();
      bars_[c.id] = Bar{};
      break;
    case ControlKind::text:
      w = gtk_label_new(c.text);
      gtk_label_set_xalign(GTK_LABEL(w), 0.5f);
      gtk_label_set_yalign(GTK_LABEL(w), 0.0f);
      gtk_label_set_justify(GTK_LABEL(w), GTK_JUSTIFY_CENTER);
      // A long file name must not widen the window: the line keeps its place and shows what fits.
      gtk_label_set_ellipsize(GTK_LABEL(w), PANGO_ELLIPSIZE_END);
      break;
    case ControlKind::group:
      w = gtk_frame_new(c.text);
      break;
    case ControlKind::check:
      w = gtk_check_button_new_with_label(c.text);
      break;
    case ControlKind::radio:
      w = gtk_radio_button_new_with_label_from_widget(GTK_RADIO_BUTTON(no_language_), c.text);
      break;
    case ControlKind::button:
      w = gtk_button_new_with_label(c.text);
      break;
  }
  return w;
}

GtkWidget* GtkFrontend::widget(int id) const {
  const auto it = widgets_.find(id);
  return it == widgets_.end() ? nullptr : it->second;
}

void GtkFrontend::run_modal(LauncherDlg& dlg) {
  if (!window_) return;
  dlg_ = &dlg;
  loop_ = g_main_loop_new(nullptr, FALSE);
  gtk_widget_show(window_);
  dlg.OnCreate();
  if (window_) g_main_loop_run(loop_);
  remove_timers();
  stop_taking_calls();
  g_main_loop_unref(loop_);
  loop_ = nullptr;
  dlg_ = nullptr;
}

void GtkFrontend::on_destroy(GtkWidget*, gpointer self) {
  static_cast<GtkFrontend*>(self)->window_destroyed();
}

void GtkFrontend::window_destroyed() {
  window_ = nullptr;
  widgets_.clear();
  // Timers belong to the window and die with it.
  remove_timers();
  if (loop_ && g_main_loop_is_running(loop_)) g_main_loop_quit(loop_);
}

gboolean GtkFrontend::on_key_press(GtkWidget* widget, GdkEventKey* event, gpointer) {
  // Escape ends the window the way its close box does.
  if (event->keyval != GDK_KEY_Escape) return FALSE;
  gtk_window_close(GTK_WINDOW(widget));
  return TRUE;
}

void GtkFrontend::on_clicked(GtkButton* button, gpointer self) {
  static_cast<GtkFrontend*>(self)->command(control_id(button));
}

void GtkFrontend::command(int id) {
  // The window's own changes of a check box are not the player's clicks.
  if (setting_check_ || !dlg_) return;
  dlg_->OnCommand(id);
}

// ---- calls from other threads ----

void GtkFrontend::run_on_main(std::function<void()> fn) {
  if (on_main_thread()) return fn();
  std::unique_lock lock(calls_lock_);
  const auto call = queue_call(std::move(fn));
  if (call) call_done_.wait(lock, [&] { return call->finished || !taking_calls_; });
}

void GtkFrontend::post_to_main(std::function<void()> fn) {
  std::lock_guard lock(calls_lock_);
  queue_call(std::move(fn));
}

std::shared_ptr<GtkFrontend::MainCall> GtkFrontend::queue_call(std::function<void()> fn) {
  if (!taking_calls_) return nullptr;
  auto call = std::make_shared<MainCall>();
  call->run = std::move(fn);
  // Not g_main_context_invoke: while the window's thread is between loops, it would run the call on
  // the calling thread, and GTK must only be touched from the window's thread.
  call->source = g_idle_add_full(G_PRIORITY_DEFAULT, on_main_call, new CallTicket{this, call},
                                 [](gpointer ticket) { delete static_cast<CallTicket*>(ticket); });
  pending_.insert(call);
  return call;
}

gboolean GtkFrontend::on_main_call(gpointer data) {
  const auto* ticket = static_cast<const CallTicket*>(data);
  GtkFrontend* self = ticket->self;
  {
    std::lock_guard lock(self->calls_lock_);
    self->pending_.erase(ticket->call);
  }
  ticket->call->run();
  {
    std::lock_guard lock(self->calls_lock_);
    ticket->call->finished = true;
  }
  self->call_done_.notify_all();
  return G_SOURCE_REMOVE;
}

void GtkFrontend::stop_taking_calls() {
  std::set<std::shared_ptr<MainCall>> dropped;
  {
    std::lock_guard lock(calls_lock_);
    taking_calls_ = false;
    dropped.swap(pending_);
  }
  for (const auto& call : dropped) g_source_remove(call->source);
  call_done_.notify_all();
}

// ---- display channels ----

void GtkFrontend::set_control_text(int id, std::string_view text) {
  run_on_main([this, id, text = valid_utf8(text)] {
    GtkWidget* w = widget(id);
    if (GTK_IS_LABEL(w)) {
      gtk_label_set_text(GTK_LABEL(w), text.c_str());
    } else if (GTK_IS_FRAME(w)) {
      gtk_frame_set_label(GTK_FRAME(w), text.c_str());
    } else if (GTK_IS_BUTTON(w)) {
      gtk_button_set_label(GTK_BUTTON(w), text.c_str());
    } else {
      return;
    }
    if (id != control::status_line && id != control::detail_line) return;
    // The two lines share one place, and two texts drawn over each other cannot be read: the line
    // written last with some text covers the other, which shows again once that line is emptied.
    GtkWidget* other = widget(id == control::status_line ? control::detail_line : control::status_line);
    if (!text.empty()) {
      gtk_widget_set_opacity(w, 1.0);
      if (other) gtk_widget_set_opacity(other, 0.0);
    } else if (other) {
      gtk_widget_set_opacity(other, 1.0);
    }
  });
}

void GtkFrontend::set_bar_position(int id, int position) {
  run_on_main([this, id, position] {
    GtkWidget* w = widget(id);
    const auto bar = bars_.find(id);
    if (!GTK_IS_PROGRESS_BAR(w) || bar == bars_.end()) return;
    const Bar& r = bar->second;
    const int span = r.high - r.low;
    const int clamped = std::clamp(position, std::min(r.low, r.high), std::max(r.low, r.high));
    gtk_progress_bar_set_fraction(GTK_PROGRESS_BAR(w), span == 0 ? 0.0 : double(clamped - r.low) / span);
  });
}

void GtkFrontend::show_control(int id) {
  run_on_main([this, id] { show(id, true); });
}

void GtkFrontend::message_box(std::string_view text, std::string_view caption, unsigned style) {
  // A box that another thread asks for holds up only that thread: the window goes on taking clicks,
  // and its close box and Escape still end it (the box goes with it).
  const bool modal = on_main_thread();
  run_on_main([this, text = std::string(text), caption = std::string(caption), style, modal] {
    run_box(make_box(text, caption, style, modal), modal);
  });
}

void GtkFrontend::message_box_beside_window(std::string_view text, std::string_view caption, unsigned style) {
  run_on_main([this, text = std::string(text), caption = std::string(caption), style] {
    GtkWidget* box = make_box(text, caption, style, true);
    place_beside_window(box);
    run_box(box, true);
  });
}

GtkWidget* GtkFrontend::make_box(const std::string& text, const std::string& caption, unsigned style,
                                 bool modal) {
  GtkMessageType type = GTK_MESSAGE_OTHER;
  const char* icon = nullptr;
  switch (style & 0xF0u) {
    case box::icon_error:
      type = GTK_MESSAGE_ERROR;
      icon = "dialog-error";
      break;
    case box::icon_warning:
      type = GTK_MESSAGE_WARNING;
      icon = "dialog-warning";
      break;
    case box::icon_information:
      type = GTK_MESSAGE_INFO;
      icon = "dialog-information";
      break;
    default:
      break;
  }
  GtkWindow* parent = window_ && gtk_widget_get_visible(window_) ? GTK_WINDOW(window_) : nullptr;
  const auto flags = GtkDialogFlags(modal ? GTK_DIALOG_MODAL | GTK_DIALOG_DESTROY_WITH_PARENT
                                          : GTK_DIALOG_DESTROY_WITH_PARENT);
  GtkWidget* box =
      gtk_message_dialog_new(parent, flags, type, GTK_BUTTONS_OK, "%s", valid_utf8(text).c_str());
  gtk_window_set_title(GTK_WINDOW(box), valid_utf8(caption).c_str());
  // GTK 3 message boxes no longer show the icon of their kind; the player should still see at a
  // glance whether this is a warning or an error.
  GtkWidget* row = gtk_widget_get_parent(gtk_message_dialog_get_message_area(GTK_MESSAGE_DIALOG(box)));
  if (icon && GTK_IS_BOX(row)) {
    GtkWidget* image = gtk_image_new_from_icon_name(icon, GTK_ICON_SIZE_DIALOG);
    gtk_widget_set_valign(image, GTK_ALIGN_START);
    gtk_box_pack_start(GTK_BOX(row), image, FALSE, FALSE, 0);
    gtk_box_reorder_child(GTK_BOX(row), image, 0);
    gtk_widget_show(image);
  }
  return box;
}

void GtkFrontend::run_box(GtkWidget* box, bool modal) {
  // The box's own loop keeps timers and the worker's writes flowing while the player reads it. The
  // box may die with the window while it runs, so it is held until it has been taken down.
  g_object_ref(box);
  if (modal) {
    gtk_dialog_run(GTK_DIALOG(box));
  } else {
    // gtk_dialog_run would make it modal: the same wait, without taking the window's input.
    GMainLoop* loop = g_main_loop_new(nullptr, FALSE);
    const gulong answered = g_signal_connect(
        box, "response",
        G_CALLBACK(+[](GtkDialog*, gint, gpointer data) { g_main_loop_quit(static_cast<GMainLoop*>(data)); }),
        loop);
    const gulong gone = g_signal_connect(box, "destroy", G_CALLBACK(+[](GtkWidget*, gpointer data) {
                                           g_main_loop_quit(static_cast<GMainLoop*>(data));
                                         }),
                                         loop);
    gtk_widget_show(box);
    g_main_loop_run(loop);
    g_signal_handler_disconnect(box, answered);
    g_signal_handler_disconnect(box, gone);
    g_main_loop_unref(loop);
  }
  gtk_widget_destroy(box);
  g_object_unref(box);
}

void GtkFrontend::place_beside_window(GtkWidget* box) {
  if (!window_ || !gtk_widget_get_mapped(window_)) return;
  GdkWindow* launcher = gtk_widget_get_window(window_);
  GdkMonitor* monitor = gdk_display_get_monitor_at_window(gdk_window_get_display(launcher), launcher);
  if (!monitor) return;
  GdkRectangle frame, work;
  gdk_window_get_frame_extents(launcher, &frame);
  gdk_monitor_get_workarea(monitor, &work);
  auto* beside = new BesideWindow{to_rect(frame), to_rect(work)};

  // Place it before it shows, taking the launcher's own frame as the likely frame of the box, so it
  // appears where it belongs; once mapped it is placed again with its real frame.
  GtkRequisition size;
  gtk_widget_get_preferred_size(box, nullptr, &size);
  const int frame_width = frame.width - gdk_window_get_width(launcher);
  const int frame_height = frame.height - gdk_window_get_height(launcher);
  const BoxPosition p =
      place_message_box(size.width + frame_width, size.height + frame_height, beside->launcher, beside->work);
  gtk_window_set_position(GTK_WINDOW(box), GTK_WIN_POS_NONE);
  gtk_window_move(GTK_WINDOW(box), p.x, p.y);
  g_signal_connect_data(
      box, "map-event", G_CALLBACK(on_box_mapped), beside,
      [](gpointer data, GClosure*) { delete static_cast<BesideWindow*>(data); }, G_CONNECT_AFTER);
}

// ---- controls (window's thread only) ----

void GtkFrontend::show(int id, bool visible) {
  if (GtkWidget* w = widget(id)) gtk_widget_set_visible(w, visible);
}

void GtkFrontend::enable(int id, bool enabled) {
  if (GtkWidget* w = widget(id)) gtk_widget_set_sensitive(w, enabled);
}

void GtkFrontend::set_check(int id, bool checked) {
  GtkWidget* w = widget(id);
  if (!GTK_IS_TOGGLE_BUTTON(w)) return;
  setting_check_ = true;
  if (GTK_IS_RADIO_BUTTON(w) && !checked) {
    // A radio pair always has one member checked; the hidden one stands for "neither".
    if (gtk_toggle_button_get_active(GTK_TOGGLE_BUTTON(w)))
      gtk_toggle_button_set_active(GTK_TOGGLE_BUTTON(no_language_), TRUE);
  } else {
    gtk_toggle_button_set_active(GTK_TOGGLE_BUTTON(w), checked);
  }
  setting_check_ = false;
}

bool GtkFrontend::is_checked(int id) {
  GtkWidget* w = widget(id);
  return GTK_IS_TOGGLE_BUTTON(w) && gtk_toggle_button_get_active(GTK_TOGGLE_BUTTON(w));
}

void GtkFrontend::set_bar_range(int id, int low, int high) {
  const auto bar = bars_.find(id);
  if (bar != bars_.end()) bar->second = Bar{low, high};
}

void GtkFrontend::start_timer(int id, unsigned milliseconds) {
  stop_timer(id);
  if (!window_) return;
  timers_[id] = g_timeout_add_full(G_PRIORITY_DEFAULT, milliseconds, on_timer, new TimerTicket{this, id},
                                   [](gpointer ticket) { delete static_cast<TimerTicket*>(ticket); });
}

void GtkFrontend::stop_timer(int id) {
  const auto it = timers_.find(id);
  if (it == timers_.end()) return;
  g_source_remove(it->second);
  timers_.erase(it);
}

void GtkFrontend::remove_timers() {
  for (const auto& [id, source] : timers_) g_source_remove(source);
  timers_.clear();
}

gboolean GtkFrontend::on_timer(gpointer data) {
  const auto* ticket = static_cast<const TimerTicket*>(data);
  if (ticket->self->dlg_) ticket->self->dlg_->OnTimer(ticket->id);
  return G_SOURCE_CONTINUE;
}

void GtkFrontend::enable_tooltips() {
  tooltips_ = true;
  for (const auto& [id, w] : widgets_) gtk_widget_set_has_tooltip(w, TRUE);
}

gboolean GtkFrontend::on_query_tooltip(GtkWidget* widget, gint, gint, gboolean, GtkTooltip* tooltip,
                                       gpointer self) {
  auto* frontend = static_cast<GtkFrontend*>(self);
  if (!frontend->tooltips_) return FALSE;
  GtkWidget* content = frontend->tooltip_content(control_id(widget));
  if (!content) return FALSE;
  gtk_tooltip_set_custom(tooltip, content);
  return TRUE;
}

GtkWidget* GtkFrontend::tooltip_content(int id) {
  if (!dlg_) return nullptr;
  const std::string text = dlg_->OnToolTipText(id);
  return text.empty() ? nullptr : tooltip_label(text);
}

GtkWidget* GtkFrontend::tooltip_label(const std::string& raw) {
  const std::string text = valid_utf8(raw);
  GtkWidget* label = gtk_label_new(text.c_str());
  gtk_label_set_xalign(GTK_LABEL(label), 0.0f);
  PangoLayout* layout = gtk_widget_create_pango_layout(label, text.c_str());
  int width = 0, height = 0;
  pango_layout_get_pixel_size(layout, &width, &height);
  g_object_unref(layout);
  if (width > tooltip_max_width) {
    // Wrapped at a fixed width: the request makes the label exactly that wide, and the tiny maximum
    // stops it from asking for more.
    gtk_label_set_line_wrap(GTK_LABEL(label), TRUE);
    gtk_label_set_max_width_chars(GTK_LABEL(label), 1);
    gtk_widget_set_size_request(label, tooltip_max_width, -1);
  }
  gtk_widget_show(label);
  return label;
}

void GtkFrontend::redraw() {
  if (window_) gtk_widget_queue_draw(window_);
}

void GtkFrontend::bring_to_front() {
  if (window_) gtk_window_present(GTK_WINDOW(window_));
}

void GtkFrontend::close() {
  if (window_) gtk_widget_destroy(window_);
}

ScreenSize GtkFrontend::primary_screen_size() {
  GdkDisplay* display = gdk_display_get_default();
  if (!display) return {};
  GdkMonitor* monitor = gdk_display_get_primary_monitor(display);
  if (!monitor && gdk_display_get_n_monitors(display) > 0) monitor = gdk_display_get_monitor(display, 0);
  if (!monitor) return {};
  GdkRectangle area;
  gdk_monitor_get_geometry(monitor, &area);
  // The game draws in device pixels; GDK counts scaled ones on a high-density screen.
  const int scale = gdk_monitor_get_scale_factor(monitor);
  return {area.width * scale, area.height * scale};
}

std::unique_ptr<Frontend> make_gtk_frontend() {
  if (!gtk_init_check(nullptr, nullptr)) return nullptr;
  return std::make_unique<GtkFrontend>();
}
